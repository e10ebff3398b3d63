// Writes its arguments to stdout, one write per argument, for the output-pump
// tests. "\r", "\n", "\\" and "\xHH" are unescaped; "pause" sleeps 100 ms
// between writes; "rep:N:C" writes the character C N times; "stderr" and
// "stdout" switch the stream.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

std::string unescape(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out.push_back(in[i]);
      continue;
    }
    const char c = in[++i];
    if (c == 'r')
      out.push_back('\r');
    else if (c == 'n')
      out.push_back('\n');
    else if (c == 'x' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else
      out.push_back(c);
  }
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(120);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int fd = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "pause") {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (arg == "stderr") {
      fd = 2;
    } else if (arg == "stdout") {
      fd = 1;
    } else if (arg.rfind("rep:", 0) == 0) {
      const auto colon = arg.find(':', 4);
      write_all(fd, std::string(std::stoul(arg.substr(4, colon - 4)), arg.at(colon + 1)));
    } else {
      write_all(fd, unescape(arg));
    }
  }
  return 0;
}
