// A stand-in for the backend in the supervisor tests, started as
// "fake_backend [anything...] --token-file PATH".
//
// Each start takes the next number n (1, 2, ...) by creating "start-n" in
// FAKE_BACKEND_DIR, and writes into it one JSON line: pid, args, cwd and the
// variables the shell hands over. It then runs the n-th entry of
// FAKE_BACKEND_PLAN (entries separated by ';', the last one repeating), whose
// steps, separated by ',', are:
//   report       write the runtime file (temporary file, then rename) with
//                token "tok-secret-n" and port 40000+n
//   invalid      write an invalid runtime file
//   sleep:MS     sleep
//   exit:CODE    exit with CODE
//   out:TEXT / err:TEXT   a line to stdout / stderr
// Without an exit step it lives until killed, or until the shell that
// started it (VELMAR_SUPERVISOR_PID) has gone.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

void write_atomically(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string token_file;
  nlohmann::json args = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    if (std::string(argv[i]) == "--token-file" && i + 1 < argc) token_file = argv[i + 1];
  }

  const std::string dir = env_or("FAKE_BACKEND_DIR", ".");
  int n = 1;
  int fd = -1;
  for (; n < 10000; ++n) {
    fd = ::open((dir + "/start-" + std::to_string(n)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd >= 0) break;
  }
  nlohmann::json record = {
      {"pid", ::getpid()}, {"args", args}, {"cwd", std::filesystem::current_path().string()}};
  for (const char* name : {"VELMAR_SUPERVISOR_PID", "VELMAR_ENGINE_RUNTIME", "HF_HOME"}) {
    const char* value = std::getenv(name);
    record["env"][name] = value ? nlohmann::json(value) : nlohmann::json(nullptr);
  }
  const std::string line = record.dump() + "\n";
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

  const auto plan = split(env_or("FAKE_BACKEND_PLAN", "report"), ';');
  const std::string entry = plan[std::min<std::size_t>(n, plan.size()) - 1];
  for (const auto& step : split(entry, ',')) {
    const auto colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (name == "report") {
      write_atomically(token_file, nlohmann::json{{"host", "127.0.0.1"},
                                                  {"port", 40000 + n},
                                                  {"token", "tok-secret-" + std::to_string(n)},
                                                  {"pid", ::getpid()}}
                                       .dump());
    } else if (name == "invalid") {
      write_atomically(token_file, R"({"host":"127.0.0.1","port":"not a port","token":"x"})");
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    } else if (name == "exit") {
      std::fflush(stdout);
      return std::stoi(arg);
    } else if (name == "out") {
      std::printf("%s\n", arg.c_str());
      std::fflush(stdout);
    } else if (name == "err") {
      std::fprintf(stderr, "%s\n", arg.c_str());
    }
  }

  const std::string shell = env_or("VELMAR_SUPERVISOR_PID", "");
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!shell.empty() && std::to_string(::getppid()) != shell) return 0;
  }
}
