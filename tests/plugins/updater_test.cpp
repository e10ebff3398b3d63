// The updater against a real HTTPS server on the loopback (a certificate made
// here) and real minisign signatures (key pairs made here, no password).
#include "platform/plugins/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app_config/config.h"
#include "app_config/semver.h"
#include "platform/os/process.h"
#include "support/temp_dir.h"

namespace velmar::platform::updater {
namespace {

using ::testing::HasSubstr;
using velmar::testing::read_file;
using velmar::testing::TempDir;

// Standard Base64 with padding. sodium_base64_ENCODED_LEN counts the terminating NUL, so the
// string is cut back to strlen: 3 bytes need 5 characters of room and end as 4.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

void run(const std::string& command) {
  // Output is discarded, so only the exit status is checked. Any non-zero status from the shell
  // fails the test and names the command.
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    dir_ = new TempDir("velmar-updater");
    const auto d = dir_->path().string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        d + "/key.pem -out " + d + "/cert.pem");
    run("minisign -G -W -p " + d + "/trusted.pub -s " + d + "/trusted.key");
    run("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.key");
    dir_->write("routes.json", "{}");
    os::SpawnOptions options;
    options.program = "python3";
    options.args = {VELMAR_HTTPS_SERVER, d + "/cert.pem", d + "/key.pem", d + "/routes.json",
                    d + "/port"};
    // The server's output is not piped, so nothing has to drain it while it runs.
    options.pipe_output = false;
    auto spawned = os::ChildProcess::spawn(options);
    ASSERT_TRUE(spawned) << spawned.error();
    server_ = new os::ChildProcess(std::move(*spawned));
    // Polls up to 200 times at 50 ms, about 10 seconds, for the port file. An empty read
    // afterwards means the server never wrote it.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_->path() / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    port_ = read_file(dir_->path() / "port");
    ASSERT_FALSE(port_.empty()) << "the HTTPS server did not start";
  }

  static void TearDownTestSuite() {
    // dir_ and server_ are raw static pointers, so the suite frees them here after stopping and
    // reaping the server.
    if (server_) {
      (void)server_->terminate();
      (void)server_->wait();
    }
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    // Each test gets its own numbered folder (install-0, install-1, ...), so the folder-content
    // checks never see another test's files. Resetting the routes keeps a previous test's release
    // from being served.
    install_dir_ = dir_->path() / ("install-" + std::to_string(counter_++));
    std::filesystem::create_directories(install_dir_);
    installed_ = dir_->write(install_dir_ / "velmar", kOld);
    ::chmod(installed_.c_str(), 0755);
    serve({});
  }

  // current_version 4.0.0 is what every served release is compared against. ca_file makes the
  // updater trust the certificate made for the suite.
  Settings settings() const {
    Settings s;
    s.endpoint = url("/updates/latest.json");
    // The key is given as Base64 of the whole .pub file text, in the same way sign encodes the
    // .minisig file.
    s.public_key = base64(read_file(dir_->path() / "trusted.pub"));
    s.current_version = "4.0.0";
    s.target = "linux-x86_64";
    s.install = installed_;
    s.ca_file = dir_->path() / "cert.pem";
    return s;
  }

  static std::string url(std::string_view path) {
    // The address uses localhost so it matches the name in the certificate.
    return "https://localhost:" + port_ + std::string(path);
  }

  // Tests change what the running server answers by rewriting this file between requests.
  static void serve(const nlohmann::json& routes) { dir_->write("routes.json", routes.dump()); }

  // Base64 of the .minisig file of `file`, made by the key pair `key`.
  static std::string sign(const std::filesystem::path& file, const std::string& key, bool legacy,
                          const std::string& trusted = "timestamp:1 file:velmar") {
    const auto sig = file.string() + ".minisig";
    // minisign writes the signature to the file's name plus ".minisig". -l makes a legacy
    // signature over the file itself rather than a pre-hashed one, and -t sets the trusted comment
    // that the signature also covers.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + dir_->path().string() + "/" +
        key + ".key -x " + sig + " -t '" + trusted + "' -m " + file.string());
    return base64(read_file(sig));
  }

  static nlohmann::json release(const std::string& version, const std::string& signature,
                                const std::string& platform = "linux-x86_64") {
    // The release description the updater reads: a version, notes, a publication time and, for one
    // platform, the download address and signature. The download address is the same for every
    // release.
    return {
        {"version", version},
        {"notes", "Faster start.\n\n- fixes"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{platform, {{"url", url("/download/velmar")}, {"signature", signature}}}}}};
  }

  std::filesystem::path artifact(std::string_view content) const {
    // Named after the install folder, so each test writes its own artifact and a rerun within the
    // test overwrites it.
    return dir_->write("artifact-" + install_dir_.filename().string(), content);
  }

  void serve_release(const nlohmann::json& description, const std::filesystem::path& file) {
    // The description is served as a body at the check address, and the file is served at the
    // download address.
    serve({{"/updates/latest.json", {{"body", description.dump()}}},
           {"/download/velmar", {{"file", file.string()}}}});
  }

  // Nothing but the installed file is left in its folder.
  void expect_untouched() const {
    EXPECT_EQ(read_file(installed_), kOld);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(install_dir_)) {
      ++entries;
      EXPECT_EQ(entry.path(), installed_) << "left behind: " << entry.path();
    }
    EXPECT_EQ(entries, 1u);
  }

  static constexpr std::string_view kOld = "#!/bin/sh\necho old velmar\n";
  static inline TempDir* dir_ = nullptr;
  static inline os::ChildProcess* server_ = nullptr;
  static inline std::string port_;
  // Suite-wide count that numbers each test's install folder.
  static inline int counter_ = 0;
  std::filesystem::path install_dir_;
  std::filesystem::path installed_;
};

TEST_F(UpdaterTest, InstallsANewerVersionOverTheInstalledFile) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "pre-hashed signature");
    const std::string content =
        std::string("#!/bin/sh\necho new velmar\n") + std::string(70000, 'x');
    const auto file = artifact(content);
    serve_release(release("4.1.0", sign(file, "trusted", legacy)), file);

    auto found = check(settings());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "4.1.0");
    EXPECT_EQ((*found)->body, "Faster start.\n\n- fixes");
    EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");

    std::vector<std::pair<std::string, nlohmann::json>> events;
    // The callback receives each event's name and JSON data. They are copied so the order and
    // sizes can be checked after the install.
    auto installed = download_and_install(settings(), **found, [&](auto event, const auto& data) {
      events.emplace_back(std::string(event), data);
    });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(installed_), content);
    struct stat st {};
    ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // At least Started, one Progress and Finished. Started carries the full size as contentLength,
    // and the chunkLength values of the Progress events must add up to the same size.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().first, "Started");
    EXPECT_EQ(events.front().second["contentLength"], content.size());
    EXPECT_EQ(events.back().first, "Finished");
    std::size_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].first, "Progress");
      received += events[i].second["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, content.size());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(install_dir_)) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "the download was left beside the executable";
    // Puts the old content back, so the second pass, with a legacy signature, again installs over
    // kOld.
    dir_->write(installed_, kOld);
  }
}

TEST_F(UpdaterTest, NoUpdateWhenTheServerHasNothingNewer) {
  const auto file = artifact("new");
  const std::string signature = sign(file, "trusted", false);
  // None of these is an error. 204 means nothing is offered, and "4.0.0-rc.1" ranks below 4.0.0,
  // so, like an older or equal version, it is not an update.
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"204", {{"/updates/latest.json", {{"status", 204}}}}},
      {"older", {{"/updates/latest.json", {{"body", release("3.9.9", signature).dump()}}}}},
      {"same", {{"/updates/latest.json", {{"body", release("4.0.0", signature).dump()}}}}},
      {"pre-release of this version",
       {{"/updates/latest.json", {{"body", release("4.0.0-rc.1", signature).dump()}}}}},
  };
  for (const auto& [name, routes] : cases) {
    SCOPED_TRACE(name);
    serve(routes);
    auto found = check(settings());
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value());
  }
}

struct Refusal {
  std::string name;
  std::string expected;
};

TEST_F(UpdaterTest, EveryBadUpdateIsRefusedAndTheInstalledFileStaysAsItWas) {
  const std::string good = "#!/bin/sh\necho new velmar\n";

  // Refused by the check.
  {
    const auto file = artifact(good);
    const std::string signature = sign(file, "trusted", false);
    struct CheckCase {
      std::string name;
      std::function<Settings()> setup;
      std::string expected;
    };
    // Each setup may change the served routes before returning Settings, and each refusal must
    // leave the installed file as it was. "certificate not trusted" drops ca_file, so the
    // self-signed certificate fails verification and is reported as an unreachable server.
    const std::vector<CheckCase> cases = {
        {"plain-HTTP endpoint",
         [&] {
           auto s = settings();
           s.endpoint = "http://localhost:" + port_ + "/updates/latest.json";
           return s;
         },
         "the update address is not HTTPS"},
        {"redirect to HTTP",
         [&] {
           // The 302 itself comes over HTTPS; the refusal must come from the HTTP address it
           // points to.
           serve({{"/updates/latest.json",
                   {{"status", 302},
                    {"headers", {{"Location", "http://localhost:" + port_ + "/plain.json"}}}}}});
           return settings();
         },
         "redirected to an address that is not HTTPS"},
        {"missing platform",
         [&] {
           serve_release(release("4.1.0", signature, "windows-x86_64"), file);
           return settings();
         },
         "the release has no download for linux-x86_64"},
        {"malformed JSON",
         [&] {
           // The body stops after a comma, so the JSON is cut short.
           serve({{"/updates/latest.json", {{"body", "{\"version\": \"4.1.0\","}}}});
           return settings();
         },
         "not valid JSON"},
        {"download over plain HTTP",
         [&] {
           auto description = release("4.1.0", signature);
           description["platforms"]["linux-x86_64"]["url"] = "http://localhost/velmar";
           serve_release(description, file);
           return settings();
         },
         "download address is not HTTPS"},
        {"certificate not trusted",
         [&] {
           serve_release(release("4.1.0", signature), file);
           auto s = settings();
           s.ca_file.reset();
           return s;
         },
         "could not reach the update server"},
        {"server error",
         [&] {
           serve({{"/updates/latest.json", {{"status", 500}}}});
           return settings();
         },
         "answered HTTP 500"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto found = check(c.setup());
      ASSERT_FALSE(found) << "accepted";
      EXPECT_THAT(found.error(), HasSubstr(c.expected));
      expect_untouched();
    }
  }

  // Refused after the download.
  struct InstallCase {
    std::string name;
    std::function<std::pair<std::filesystem::path, std::string>()> make;  // served file, signature
    std::string expected;
  };
  // Here check accepts the release, because the signature is only verified against the downloaded
  // file, and download_and_install must refuse it.
  const std::vector<InstallCase> cases = {
      {"tampered artifact",
       [&] {
         const auto file = artifact(good);
         const auto signature = sign(file, "trusted", false);
         // The file changes after signing, so the served signature no longer matches its content.
         dir_->write(file, good + "# appended\n");
         return std::pair{file, signature};
       },
       "the file does not match it"},
      {"tampered artifact, legacy signature",
       [&] {
         const auto file = artifact(good);
         const auto signature = sign(file, "trusted", true);
         dir_->write(file, "#!/bin/sh\necho evil velmar\n");
         return std::pair{file, signature};
       },
       "the file does not match it"},
      {"signed by another key",
       [&] {
         const auto file = artifact(good);
         return std::pair{file, sign(file, "other", false)};
       },
       "not the trusted key"},
      {"tampered trusted comment",
       [&] {
         const auto file = artifact(good);
         sign(file, "trusted", false, "timestamp:1 file:velmar");
         std::string sig = read_file(file.string() + ".minisig");
         const auto at = sig.find("file:velmar");
         // 11 is the length of "file:velmar". The signature still matches the file, so only the
         // check of the trusted comment can catch the change.
         sig.replace(at, 11, "file:evilmar");
         return std::pair{file, base64(sig)};
       },
       "trusted comment was altered"},
      {"garbled signature",
       [&] {
         const auto file = artifact(good);
         // Valid Base64 of text that is not a minisign signature, as opposed to "%%%" below, which
         // is not Base64 at all; both must be reported as malformed.
         return std::pair{file, base64("untrusted comment: x\nnot base64 at all!\n")};
       },
       "signature is malformed"},
      {"signature not Base64",
       [&] {
         const auto file = artifact(good);
         return std::pair{file, std::string("%%%")};
       },
       "signature is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [file, signature] = c.make();
    serve_release(release("4.1.0", signature), file);
    auto found = check(settings());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    auto installed = download_and_install(settings(), **found, [](auto, const auto&) {});
    ASSERT_FALSE(installed) << "installed";
    EXPECT_THAT(installed.error(), HasSubstr(c.expected));
    expect_untouched();
  }
}

TEST_F(UpdaterTest, AnUnknownDownloadSizeIsReportedAsNull) {
  const auto file = artifact("#!/bin/sh\necho new\n");
  serve(
      {{"/updates/latest.json", {{"body", release("5.0.0", sign(file, "trusted", false)).dump()}}},
       {"/download/velmar", {{"file", file.string()}, {"chunked", true}}}});
  auto found = check(settings());
  ASSERT_TRUE(found && found->has_value());
  std::vector<nlohmann::json> started;
  auto installed = download_and_install(settings(), **found, [&](auto event, const auto& data) {
    if (event == "Started") started.push_back(data);
  });
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0]["contentLength"].is_null());
}

// Names in the install folder that start like a download.
std::vector<std::string> download_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Sorted, so comparisons do not depend on the order the directory is listed in.
    if (name.starts_with(".velmar.update-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A download that a process ended in the middle of (a quit signal) stays
// beside the executable until the next check removes it; only this user's
// files of exactly that name go.
TEST_F(UpdaterTest, TheNextCheckRemovesDownloadsLeftBehind) {
  const TempDir outside;
  const auto target = outside.write("target", "kept");
  dir_->write(install_dir_ / ".velmar.update-AbC123", "half a download");
  dir_->write(install_dir_ / ".velmar.update-AbC12", "other name");
  dir_->write(install_dir_ / "velmar.update-AbC123", "other name");
  dir_->write(install_dir_ / ".other.update-AbC123", "other name");
  std::filesystem::create_directory(install_dir_ / ".velmar.update-DIR123");
  std::filesystem::create_symlink(target, install_dir_ / ".velmar.update-LNK123");
  // check offers no update here, yet it still clears the leftovers.
  serve({{"/updates/latest.json", {{"status", 204}}}});

  auto found = check(settings());
  ASSERT_TRUE(found) << found.error();
  // Only the regular file ".velmar.update-AbC123" goes. The same prefix with a five-character
  // suffix, a folder and a symlink all stay, and so do names with another prefix; the symlink's
  // target keeps its content.
  EXPECT_EQ(download_names(install_dir_),
            (std::vector<std::string>{".velmar.update-AbC12", ".velmar.update-DIR123",
                                      ".velmar.update-LNK123"}));
  EXPECT_TRUE(std::filesystem::exists(install_dir_ / "velmar.update-AbC123"));
  EXPECT_TRUE(std::filesystem::exists(install_dir_ / ".other.update-AbC123"));
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_EQ(read_file(installed_), kOld);
}

// While a download runs: a check leaves it alone, and the quit path removes it
// (the process would end before the download could remove it itself); no
// download starts after.
TEST_F(UpdaterTest, AQuitRemovesTheDownloadInProgressAndAChecksKeepsIt) {
  // 200000 bytes make Progress events arrive while the download is still being written.
  const std::string content = std::string("#!/bin/sh\necho new\n") + std::string(200000, 'x');
  const auto file = artifact(content);
  serve_release(release("4.1.0", sign(file, "trusted", false)), file);
  // The temporaries object is shared by check and download_and_install through Settings. Through
  // it the check knows which download is running, and abandon removes that download and refuses
  // new ones, as the second install below shows.
  DownloadTemporaries temporaries;
  Settings own = settings();
  own.temporaries = &temporaries;
  auto found = check(own);
  ASSERT_TRUE(found && found->has_value());

  std::vector<std::string> during_check;
  std::vector<std::string> after_quit;
  bool quit = false;
  auto installed = download_and_install(own, **found, [&](auto event, const auto&) {
    // Acts on the first Progress event only; quit keeps later events from running the quit path
    // again.
    if (event != "Progress" || quit) return;
    quit = true;
    dir_->write(install_dir_ / ".velmar.update-OLD123", "left by an earlier run");
    ASSERT_TRUE(check(own));
    during_check = download_names(install_dir_);
    temporaries.abandon();
    after_quit = download_names(install_dir_);
  });
  ASSERT_TRUE(quit);
  // The check removed the earlier leftover, OLD123, and kept the running download, so exactly one
  // other name remains.
  ASSERT_EQ(during_check.size(), 1u);
  EXPECT_NE(during_check[0], ".velmar.update-OLD123");
  EXPECT_TRUE(after_quit.empty());
  // The abandoned download makes this install fail, and the installed file stays as it was.
  EXPECT_FALSE(installed);
  expect_untouched();

  // After abandon, no new download can be created with the same temporaries object.
  auto again = download_and_install(own, **found, [](auto, const auto&) {});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), HasSubstr("cannot create the download"));
  expect_untouched();
}

TEST(UpdaterVersions, OrderFollowsSemVerPrecedence) {
  // Each pair is strictly ascending under SemVer precedence. Numeric identifiers compare as
  // numbers, so beta.2 < beta.11 and 4.9.0 < 10.0.0, and a pre-release ranks below its release.
  // compare_versions answers -1, 0 or 1.
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"4.0.0", "4.0.1"},
      {"4.0.9", "4.1.0"},
      {"4.9.0", "10.0.0"},
  };
  for (const auto& [low, high] : ascending) {
    const auto a = app_config::SemVer::parse(low), b = app_config::SemVer::parse(high);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_versions(*a, *b), -1) << low << " < " << high;
    EXPECT_EQ(compare_versions(*b, *a), 1) << high << " > " << low;
  }
  // Build metadata is ignored, so "4.0.0+build.1" equals "4.0.0".
  const auto x = app_config::SemVer::parse("4.0.0+build.1"), y = app_config::SemVer::parse("4.0.0");
  EXPECT_EQ(compare_versions(*x, *y), 0);
}

TEST(UpdaterKey, TheCompiledInKeyIsAMinisignKey) {
  // The key built into the program must parse as a minisign public key, while arbitrary Base64 is
  // refused.
  auto key = parse_public_key(app_config::updater_public_key());
  ASSERT_TRUE(key) << key.error();
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5"));  // "not a key"
}

}  // namespace
}  // namespace velmar::platform::updater
