#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorelle {
namespace {

// The digest of `data` given in pieces of at most `piece` bytes.
std::string digest_of(std::string_view data, std::size_t piece) {
  Sha256 digest;
  for (std::size_t at = 0; at < data.size(); at += piece) digest.update(data.substr(at, piece));
  return digest.finish_hex();
}

TEST(Sha256, KnownDigestsInLowerCaseHexWhateverThePieces) {
  const std::string million(1000000, 'a');
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, million.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(digest_of("", piece), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of("abc", piece), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Embedded NUL bytes are data, not an end of string.
    EXPECT_NE(digest_of(std::string("a\0b", 3), piece), digest_of("a", piece));
    EXPECT_EQ(digest_of(million, piece), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  }
}

}  // namespace
}  // namespace vantorelle
