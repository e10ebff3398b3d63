// A large body handed on in pieces is cut only between whole characters:
// the bytes are fed in chosen pieces so that a cut is tried at every position
// of every multi-byte sequence, well-formed or not, whatever socket reads do.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/relay.h"
#include "common/text.h"

namespace {

struct CollectedPieces : velmar::backend::BodyPieces {
  void begin(std::uint16_t) override {}
  void piece(std::string_view text) override { pieces.emplace_back(text); }
  std::string joined() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  std::vector<std::string> pieces;
};

struct Sequence {
  const char* name;
  std::string bytes;
};

const Sequence kSequences[] = {
    {"two-byte", "\xC3\xA9"},
    {"three-byte", "\xE2\x82\xAC"},
    {"four-byte", "\xF0\x9F\x98\x80"},
    {"lone continuation", "\x80"},
    {"run of continuations", "\x80\xBF\x80\xBF\x80"},
    {"three-byte cut short", "\xE2\x82"},
    {"four-byte cut short", "\xF0\x9F\x98"},
    {"lone lead", "\xF0"},
    {"overlong", "\xC0\xAF"},
    {"surrogate", "\xED\xA0\x80"},
    {"above U+10FFFF", "\xF4\x90\x80\x80"},
    {"never a lead", "\xFF\xFE"},
};

constexpr std::size_t kPieceBytes = 8;

// Feeds `body` to a cutter in reads of the given sizes (the last read takes
// the rest), then ends it; the pieces it handed on.
CollectedPieces cut(const std::string& body, const std::vector<std::size_t>& reads) {
  CollectedPieces pieces;
  velmar::backend::PieceCutter cutter(pieces, kPieceBytes);
  std::string received;
  std::size_t at = 0;
  for (const std::size_t size : reads) {
    received.append(body, at, size);
    at += size;
    cutter.take(received);
  }
  received.append(body, at);
  cutter.take(received);
  cutter.finish(received);
  return pieces;
}

void expect_whole_characters(const CollectedPieces& pieces, const std::string& body) {
  for (const auto& piece : pieces.pieces) EXPECT_TRUE(velmar::text::is_valid_utf8(piece));
  EXPECT_EQ(pieces.joined(), velmar::text::lossy_utf8(body));
}

// The first read ends after k bytes of the sequence, for every k: the
// cutter must look at exactly that cut.
TEST(PieceCuts, EveryPositionOfEverySequence) {
  for (const auto& sequence : kSequences) {
    for (std::size_t k = 0; k <= sequence.bytes.size(); ++k) {
      SCOPED_TRACE(testing::Message() << sequence.name << ", read ends after " << k << " bytes");
      // Full-width ASCII in front, and the sequence again further on.
      const std::string body =
          std::string(kPieceBytes, 'a') + sequence.bytes + "z" + sequence.bytes + "tail";
      const auto pieces = cut(body, {kPieceBytes + k});
      ASSERT_GE(pieces.pieces.size(), 2u);
      expect_whole_characters(pieces, body);
    }
  }
}

// One byte a read, with the sequence at every offset from a piece's edge and
// sequences side by side.
TEST(PieceCuts, OneByteAReadAtEveryOffset) {
  for (const auto& sequence : kSequences) {
    for (std::size_t offset = 0; offset < kPieceBytes; ++offset) {
      SCOPED_TRACE(testing::Message() << sequence.name << " at offset " << offset);
      std::string body(offset, 'b');
      for (int copy = 0; copy < 6; ++copy) body += sequence.bytes;
      body += "end";
      expect_whole_characters(cut(body, std::vector<std::size_t>(body.size(), 1)), body);
    }
  }
}

}  // namespace
