// The maker's signature checked against signatures that the minisign tool makes with keys made
// now: both forms, every way a signature can fail to be the maker's, and signature files that are
// not minisign's at all.
#include "steps/verify/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "support/minisign.h"
#include "support/scratch.h"

using namespace testing_support;

namespace {

// Not a multiple of ODD_PIECE_BYTES, so the last piece is a short one: 38 pieces of 7777 bytes
// make 295526 and the 39th holds the remaining 4474.
constexpr size_t PACKAGE_BYTES = 300000;
constexpr size_t ODD_PIECE_BYTES = 7777;  // pieces that fall anywhere in the package

// A package of bytes that repeat nowhere near each other.
std::string package_bytes(char seed) {
  // The same seed gives the same bytes, and another seed another package of the same size, so a
  // refusal can't come from the length.
  std::string bytes(PACKAGE_BYTES, '\0');
  unsigned state = static_cast<unsigned char>(seed);
  for (char& byte : bytes) {
    // The arithmetic is unsigned, so it wraps without undefined behaviour. The byte is taken from
    // bit 16 upwards because the low bits of such a generator repeat soon, the lowest eight after
    // 256 steps.
    state = state * 1103515245U + 12345U;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

// `bytes` cut into pieces of ODD_PIECE_BYTES, as the body's blocks hold them.
std::vector<std::span<const char>> in_pieces(const std::string& bytes) {
  std::vector<std::span<const char>> pieces;
  for (size_t at = 0; at < bytes.size(); at += ODD_PIECE_BYTES) {
    pieces.emplace_back(bytes.data() + at, std::min(ODD_PIECE_BYTES, bytes.size() - at));
  }
  return pieces;
}

// Splits a signature file so that a test can change one line of it. A last line without its line
// end is kept, and a final line end adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // Without a further line end, `end` is npos and the length is huge; substr cuts it to what is
    // left.
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// Gives back the text that lines_of split only if that text ended with a line end, since one is
// added after the last line too.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
  // writes at the end: 42 bytes need 56 + 1. The returned size leaves the NUL out, so the resize
  // below drops it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(size));
  return text;
}

// Takes only whole, padded base64, such as the lines of a signature that minisign wrote; the size
// returned for anything else is not looked at.
std::string unbase64(const std::string& text) {
  std::string bytes(text.size(), '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, three for every four characters. A signature
  // line of 100 characters with one "=" gives 75, of which 74 are real: two for the form, eight
  // for the key's id and 64 for the signature.
  bytes.resize(static_cast<size_t>(size) - (text.ends_with("==")  ? 2
                                            : text.ends_with('=') ? 1
                                                                  : 0));
  return bytes;
}

// Signatures made once for the suite: minisign takes a while to start.
class Signature : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. The folder has to come first, because
  // minisign_bytes works in it; later tests sign further packages there.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchFolder>();
    package_ = package_bytes('a');
    prehashed_ = minisign_bytes(maker(), folder_->path(), package_, SignatureForm::Prehashed);
    legacy_ = minisign_bytes(maker(), folder_->path(), package_, SignatureForm::Legacy);
  }
  // The folder goes when the suite ends and not when the program does. The signatures are strings
  // in memory and don't depend on it.
  static void TearDownTestSuite() { folder_.reset(); }

  // A function that returns a value can't use ASSERT_TRUE, so a failed parse is recorded and an
  // empty key returned instead of reading a result that isn't there.
  static PublicKey key(const MinisignKeys& keys) {
    auto parsed = parse_public_key(keys.public_key);
    EXPECT_TRUE(parsed) << parsed.error().error;
    return parsed.value_or(PublicKey{});
  }

  // For texts that must be readable: a text that fails to parse fails the test here, and the
  // checks go on with an empty signature.
  static PackageSignature parsed(const std::string& text) {
    auto signature = parse_signature(text);
    EXPECT_TRUE(signature) << signature.error().error;
    return signature.value_or(PackageSignature{});
  }

  // The error text of checking `text` as the maker's signature on `package`; empty when it is.
  static std::string check(const std::string& text, const std::string& package) {
    const PackageSignature signature = parsed(text);
    // The signer is checked before the package, so a signature by another key is reported as such
    // and not as a package that doesn't match.
    if (auto signer = check_signer(signature, key(maker())); !signer) return signer.error().error;
    // No hash taken ahead is passed, so the answer has to come from the pieces themselves.
    auto checked = check_package(signature, key(maker()), in_pieces(package), std::nullopt);
    return checked ? "" : checked.error().error;
  }

  // A pointer, so that the folder is made in SetUpTestSuite and not while the program's static
  // objects are initialised.
  static inline std::unique_ptr<ScratchFolder> folder_;
  static const MinisignKeys& maker() { return test_signers().maker; }
  static const MinisignKeys& other() { return test_signers().other; }
  static inline std::string package_;
  static inline std::string prehashed_;
  static inline std::string legacy_;
};

// The reader takes the legacy form, as the test of both forms shows; this refusal comes from the
// checks after it.
constexpr const char* LEGACY =
    "its signature is in minisign's legacy form, which is not taken: a legacy signature must be "
    "made again with a current minisign";
constexpr const char* NOT_MATCHING =
    "it does not match its signature: it was changed after signing, or the signature is another "
    "package's";

}  // namespace

// The port and the query must come through unchanged, with the suffix between path and query.
TEST(SignatureAddress, AddsTheSuffixToThePathAndKeepsTheQuery) {
  EXPECT_EQ(signature_address("https://h.example:8443/installer?mode=dk&op_system=linux"),
            "https://h.example:8443/installer.minisig?mode=dk&op_system=linux");
  EXPECT_EQ(signature_address("https://h.example/installer"),
            "https://h.example/installer.minisig");
}

TEST_F(Signature, ReadsTheKeyAndBothFormsThatMinisignWrites) {
  EXPECT_EQ(parsed(prehashed_).form, SignedOver::Hash);
  EXPECT_EQ(parsed(legacy_).form, SignedOver::Bytes);
  EXPECT_EQ(parsed(prehashed_).key_id, key(maker()).id);
  EXPECT_TRUE(parsed(prehashed_).trusted_comment.starts_with("timestamp:"));
  // The two signers must really differ, or the case of another key's signature would test nothing.
  EXPECT_NE(key(maker()).key, key(other()).key);
}

// The prehashed form verifies over the package whole or in pieces, and over the hash taken as it
// arrived.
TEST_F(Signature, VerifiesThePrehashedFormOverThePackageInPieces) {
  const PackageSignature signature = parsed(prehashed_);
  EXPECT_TRUE(check_signer(signature, key(maker())));
  const std::vector<std::span<const char>> whole = {std::span<const char>(package_)};
  EXPECT_TRUE(check_package(signature, key(maker()), whole, std::nullopt));
  EXPECT_TRUE(check_package(signature, key(maker()), in_pieces(package_), std::nullopt));
  PackageHasher hash;
  // A hasher is restarted before its first bytes, and the restart can fail, so its result is
  // checked.
  ASSERT_TRUE(hash.restart());
  for (const std::span<const char> piece : in_pieces(package_)) hash.add(piece);
  // The hash is passed beside the same pieces, the way a caller does that hashed the package while
  // it arrived.
  EXPECT_TRUE(check_package(signature, key(maker()), in_pieces(package_), *hash.finish()));
}

TEST_F(Signature, RefusesWhatIsNotTheMakersPackage) {
  std::string changed = package_;
  // Flips a single bit in the middle of the package, away from both ends and from the short last
  // piece.
  changed[PACKAGE_BYTES / 2] ^= 1;
  const std::string other_package = package_bytes('b');
  // The same package signed by the other key, so the key is all that is wrong; the next one is by
  // the right key over other bytes.
  const std::string by_other_key = minisign_bytes(other(), folder_->path(), package_);
  const std::string other_signature = minisign_bytes(maker(), folder_->path(), other_package);
  std::vector<std::string> forged = lines_of(prehashed_);
  // The third line is the trusted comment, which the global signature on the fourth line covers,
  // so rewriting it breaks that signature while the one over the package still holds.
  forged[2] = "trusted comment: timestamp:1\tfile:dk-linux.zip\thashed";
  std::vector<std::string> swapped = lines_of(prehashed_);
  swapped[1] = lines_of(other_signature)[1];  // another package's, with this one's global
  // The form's two bytes lie outside what the global signature covers: relabelled legacy, the
  // signature over the package's hash would pass for one over a package of those 64 bytes.
  std::vector<std::string> relabelled = lines_of(prehashed_);
  // The decoded line starts with its two form bytes, "ED" for prehashed and "Ed" for legacy, so
  // changing the second one relabels it and leaves key id and signature as they were.
  std::string signature_line = unbase64(relabelled[1]);
  signature_line[1] = 'd';
  relabelled[1] = base64(signature_line);
  // The hash itself then serves as the package: if the relabelled form were taken, the signature
  // would verify over exactly these bytes.
  const StepOutcome<PackageHash> digest = hash_pieces({std::span<const char>(package_)});
  ASSERT_TRUE(digest);
  const std::string digest_as_package(digest->begin(), digest->end());
  // Both key ids are in the message, so it has to be put together from the keys made for this run.
  const std::string not_the_makers = "it is not signed with the maker's key (it names key " +
                                     shown_key_id(other()) + ", the maker's is " +
                                     shown_key_id(maker()) + ")";
  const std::string changed_after =
      "its signature or trusted comment was changed after signing, or it is not signed with the "
      "maker's key";
  struct Case {
    std::string what;
    std::string signature;
    std::string package;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a package changed by one byte", prehashed_, changed, NOT_MATCHING},
      {"a legacy signature", legacy_, package_, LEGACY},
      {"a prehashed signature relabelled legacy, over its hash as the package",
       joined_lines(relabelled), digest_as_package, LEGACY},
      {"another package's signature", other_signature, package_, NOT_MATCHING},
      {"another key's signature", by_other_key, package_, not_the_makers},
      {"a changed trusted comment", joined_lines(forged), package_, changed_after},
      {"another package's signature under this one's global", joined_lines(swapped), package_,
       changed_after},
  };
  // EXPECT_EQ lets the remaining cases run after one fails, and `what` tells which it was.
  for (const Case& c : cases) EXPECT_EQ(check(c.signature, c.package), c.error) << c.what;
}

// The trusted comment must name the file the package is signed as, in a token of its own; minisign
// writes "file:<name>" among tab-separated tokens, and a maker's own comment may use spaces.
TEST(SignedFile, TakesOnlyATrustedCommentThatNamesTheFile) {
  struct Case {
    std::string comment;
    bool taken;
  };
  // The token must match as a whole: ".index" after the name, "old-" before it, or ",file:x"
  // joined to it makes another token, and a space after "file:" splits it in two. Spaces and tabs
  // around the token don't matter.
  const std::vector<Case> cases = {
      {"timestamp:1700000000\tfile:dk-linux.zip\thashed", true},
      {"file:dk-linux.zip", true},
      {"release 3 file:dk-linux.zip", true},
      {" \t file:dk-linux.zip \t", true},
      {"timestamp:1700000000\tfile:dk-windows.zip\thashed", false},
      {"timestamp:1700000000\tfile:t2-linux.zip\thashed", false},
      {"timestamp:1700000000\tfile:dk-linux.zip.index\thashed", false},
      {"timestamp:1700000000\tfile:old-dk-linux.zip", false},
      {"timestamp:1700000000\tdk-linux.zip", false},
      {"file: dk-linux.zip", false},
      {"file:dk-linux.zip,file:x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Only the trusted comment is filled in, so this check is tested apart from keys and
    // signatures.
    PackageSignature signature;
    signature.trusted_comment = c.comment;
    auto checked = check_signed_file(signature, "dk-linux.zip");
    if (c.taken) {
      EXPECT_TRUE(checked) << c.comment;
    } else {
      ASSERT_FALSE(checked) << c.comment;
      EXPECT_EQ(checked.error().error,
                "it was signed as another file: its trusted comment does not hold "
                "file:dk-linux.zip")
          << c.comment;
    }
  }
  // The comment refused above for the package is the right one when the index is the file asked
  // for.
  PackageSignature index;
  index.trusted_comment = "timestamp:1\tfile:dk-linux.zip.index";
  EXPECT_TRUE(check_signed_file(index, "dk-linux.zip.index"));
}

TEST_F(Signature, TheHashDropsWhatCameBeforeARestart) {
  PackageHasher hash;
  ASSERT_TRUE(hash.restart());
  // These bytes must leave no trace: without the restart that follows, they would be hashed in
  // front of the package.
  hash.add(std::span<const char>(package_bytes('z')));
  ASSERT_TRUE(hash.restart());
  for (const std::span<const char> piece : in_pieces(package_)) hash.add(piece);
  EXPECT_EQ(*hash.finish(), *hash_pieces({std::span<const char>(package_)}));
  // The finish above already emptied the hasher, so with no restart and nothing added this one
  // gives the hash of no bytes.
  EXPECT_EQ(*hash.finish(), *hash_pieces({}));  // it started over
}

TEST(PublicKeyLine, RefusesWhatIsNotAMinisignKey) {
  // Has the shape of a key, 2 bytes for the algorithm, 8 for the id and 32 for the key, 42 in all,
  // which make 56 characters without padding.
  const std::string ed25519_key = "Ed" + std::string(40, 'k');
  struct Case {
    std::string line;
    std::string error;
  };
  // Dropping a character leaves 55, which is no whole number of fours, and a 43rd byte makes 60. A
  // space in place of the first character keeps the length at 56, so the characters have to be
  // checked too. "Xy" has the right size and only the wrong algorithm.
  const std::vector<Case> cases = {
      {"", "it is not the base64 of a minisign public key"},
      {base64(ed25519_key).substr(1), "it is not the base64 of a minisign public key"},
      {base64(ed25519_key + "x"), "it is not the base64 of a minisign public key"},
      {" " + base64(ed25519_key).substr(1), "it is not the base64 of a minisign public key"},
      {base64("Xy" + std::string(40, 'k')), "it is not an Ed25519 minisign public key"},
  };
  for (const Case& c : cases) {
    auto key = parse_public_key(c.line);
    ASSERT_FALSE(key) << c.line;
    EXPECT_EQ(key.error().error, c.error) << c.line;
  }
  // The unchanged line is taken, so the refusals above come from what was changed in it.
  EXPECT_TRUE(parse_public_key(base64(ed25519_key)));
}

// Signature files that are not minisign's are refused, each with what is wrong, and none crashes
// the reader; the line ends that other systems write, and a missing last one, are taken.
TEST_F(Signature, RefusesFilesThatAreNotMinisignSignatures) {
  const std::vector<std::string> lines = lines_of(prehashed_);
  const auto with_line = [&](size_t index, const std::string& line) {
    std::vector<std::string> changed = lines;
    changed[index] = line;
    return joined_lines(changed);
  };
  const std::string signature_bytes = unbase64(lines[1]);
  const std::string first_three = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n";
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // empty: taken
  };
  // A signature line has 100 characters, so one cut by 5 is no longer whole groups of four. As the
  // fourth line it is sound base64 but holds 74 bytes where a global signature has 64. Blank lines
  // at the end are taken, so 4096 of them are refused for the size alone.
  const std::vector<Case> cases = {
      {"empty", "", "it does not start with an untrusted comment"},
      {"an HTML page", "<html><body>Not found</body></html>\n",
       "it does not start with an untrusted comment"},
      {"zero bytes", std::string(300, '\0'), "it does not start with an untrusted comment"},
      {"no comment line", joined_lines({lines[1], lines[2], lines[3]}),
       "it does not start with an untrusted comment"},
      {"a cut signature line", with_line(1, lines[1].substr(0, lines[1].size() - 5)),
       "its second line is not a base64 signature"},
      {"a longer signature line", with_line(1, lines[1] + "AAAA"),
       "its second line is not a base64 signature"},
      {"a space in the signature line", with_line(1, " " + lines[1].substr(1)),
       "its second line is not a base64 signature"},
      {"padding inside the signature line", with_line(1, "=" + lines[1].substr(1)),
       "its second line is not a base64 signature"},
      {"a letter where the signature line's padding stands",
       with_line(1, lines[1].substr(0, lines[1].size() - 1) + "A"),
       "its second line is not a base64 signature"},
      {"a letter where the global signature's padding stands",
       with_line(3, lines[3].substr(0, lines[3].size() - 1) + "A"),
       "its fourth line is not a base64 global signature"},
      {"a signature of an unknown kind", with_line(1, base64("Xx" + signature_bytes.substr(2))),
       "its signature is of an unknown kind"},
      {"no trusted comment", with_line(2, "comment: " + lines[2]),
       "its third line is not a trusted comment"},
      {"no global signature", first_three, "its fourth line is not a base64 global signature"},
      {"a cut global signature", with_line(3, lines[3].substr(4)),
       "its fourth line is not a base64 global signature"},
      {"a global signature of the wrong size", with_line(3, lines[1]),
       "its fourth line is not a base64 global signature"},
      {"more after the global signature", prehashed_ + "untrusted comment: more\n",
       "it goes on after the global signature"},
      {"larger than a signature may be", prehashed_ + std::string(4096, '\n'),
       "it is larger than 4096 bytes"},
      {"line ends of two bytes",
       lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n", ""},
      {"no last line end", first_three + lines[3], ""},
      {"blank lines at the end", prehashed_ + "\n\n", ""},
  };
  for (const Case& c : cases) {
    auto signature = parse_signature(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(signature) << c.what << ": " << signature.error().error;
      // A file that is taken must also verify: a carriage return left in the trusted comment would
      // parse, but the global signature over that comment would then fail.
      EXPECT_EQ(check(c.text, package_), "") << c.what;
    } else {
      ASSERT_FALSE(signature) << c.what;
      EXPECT_EQ(signature.error().error, c.error) << c.what;
    }
  }
}
