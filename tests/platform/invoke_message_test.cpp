// The bridge's message parsing: what reaches the command handler and what is
// refused before any command runs.
#include "platform/webkitgtk/invoke_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmar::platform::webkitgtk {
namespace {

// nested(2, "x") returns [[x]], with depth brackets on each side.
std::string nested(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The message object and the args object add two levels to the arrays. That makes deep_args(62) 64
// levels deep, exactly at the limit, and deep_args(63) one level over it.
std::string deep_args(std::size_t depth) {
  return R"({"cmd":"reveal_path","args":{"path":)" + nested(depth) + "}}";
}

TEST(InvokeMessage, AcceptedAndRefused) {
  const std::string deep = "invalid invoke message: nested deeper than 64 levels";
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // nothing: accepted
    std::string command = "";
    std::string args = "";
  } cases[] = {
      {"command with arguments", R"({"cmd":"x","args":{"a":[1,{"b":2}]}})", std::nullopt, "x",
       R"({"a":[1,{"b":2}]})"},
      {"no arguments", R"({"cmd":"crash_state"})", std::nullopt, "crash_state", "{}"},
      {"at the nesting limit", deep_args(62), std::nullopt, "reveal_path",
       R"({"path":)" + nested(62) + "}"},
      {"brackets inside texts do not count",
       R"({"cmd":"x","args":{"s":")" + std::string(1000, '[') + R"(\"{"}})", std::nullopt, "x",
       R"({"s":")" + std::string(1000, '[') + R"(\"{"})"},
      {"one level too deep", deep_args(63), deep},
      {"a million levels in the arguments", deep_args(1000000), deep},
      {"a million levels unclosed", std::string(1000000, '{'), deep},
      {"not JSON", "{cmd", "invalid invoke message"},
      {"not an object", R"(["x"])", "invalid invoke message"},
      {"no command", R"({"args":{}})", "invalid invoke message"},
      {"command not a text", R"({"cmd":5})", "invalid invoke message"},
      {"empty", "", "invalid invoke message"},
  };
  // Each refused case must match its error text exactly, and each accepted one its command and the
  // dump of args; a message without args comes back with an empty object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_invoke_message(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->command, c.command);
      EXPECT_EQ(parsed->args.dump(), c.args);
    }
  }
}

TEST(InvokeMessage, SizeCapIsCheckedBeforeParsing) {
  // Valid JSON one byte over the cap, and the largest message that fits.
  const std::string frame = R"({"cmd":"backend_request","args":{"body":""}})";
  std::string over = frame;
  // Inserting before the last three characters, the closing quote and two braces, puts the padding
  // inside the body string. frame.size() plus (cap - frame.size() + 1) gives cap + 1 bytes.
  over.insert(over.size() - 3, kMaxInvokeMessageBytes - frame.size() + 1, 'a');
  ASSERT_EQ(over.size(), kMaxInvokeMessageBytes + 1);
  const auto refused = parse_invoke_message(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid invoke message: larger than 64 MiB");

  // Erasing one padding character at size - 4 brings the message to exactly the cap, and the body
  // then holds cap minus the frame's length.
  over.erase(over.size() - 4, 1);
  const auto accepted = parse_invoke_message(over);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->args.at("body").get_ref<const std::string&>().size(),
            kMaxInvokeMessageBytes - frame.size());
}

}  // namespace
}  // namespace velmar::platform::webkitgtk
