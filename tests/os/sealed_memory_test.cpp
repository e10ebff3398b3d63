/*
 * These tests check that sealed_memory gives back a descriptor whose contents match the given
 * bytes, read back through read_memory. The descriptor is close-on-exec, and it is sealed against
 * writing, shrinking, growing and further sealing. An empty input gives an empty file.
 */
#include "platform/os/sealed_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmar::platform::os {
namespace {

// What the page's process gets: the bytes, and a file neither side can
// change, cut or grow after it was handed over, that no child inherits.
TEST(SealedMemoryTest, HoldsTheBytesAndCannotBeChanged) {
  // 5 << 20 is 5,242,880 bytes of 'a', so the file is well past a small buffer.
  std::string bytes(std::size_t{5} << 20, 'a');
  // The explicit length of 8 keeps the leading zero byte, which the plain string constructor would
  // stop at.
  bytes += std::string("\0\xFF\xC3\xA9 end", 8);
  auto memory = sealed_memory("velmar-test", bytes);
  ASSERT_TRUE(memory.has_value()) << memory.error();
  const int fd = memory->get();

  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a child would inherit it";
  auto back = read_memory(*memory);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == bytes);

  // The write seal makes even a one-byte write at offset 0 fail with EPERM.
  EXPECT_EQ(::pwrite(fd, "b", 1, 0), -1);
  EXPECT_EQ(errno, EPERM);
  // Both cutting the file to one byte and growing it to twice its size are refused.
  EXPECT_EQ(::ftruncate(fd, 1), -1);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size() * 2)), -1);
  // A shared writable mapping is refused as well, even though the descriptor itself is open.
  EXPECT_EQ(::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
  // F_SEAL_SEAL bars any further seal change, so even adding no seals fails.
  EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, 0), -1) << "the seals can be changed";
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // Only these four seals are required, and any other seal bits are masked out.
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
}

TEST(SealedMemoryTest, AnEmptyTextIsAnEmptyFile) {
  auto memory = sealed_memory("velmar-test", "");
  ASSERT_TRUE(memory.has_value()) << memory.error();
  auto back = read_memory(*memory);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->empty());
}

}  // namespace
}  // namespace velmar::platform::os
