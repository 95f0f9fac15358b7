/*
 * Checks the decoding of release keys and signature texts and the streaming verifier, first with
 * keys and signatures made in-process by `TestSigner`, then against the minisign command-line
 * tool. The helpers take a good file apart, damage one spot and wrap it in Base64 again, so a
 * table row differs from a loadable text in a single known way. The key and signature tables run
 * such rows through the two parsers, while the verifier tests go through `verify`, which parses,
 * opens, feeds the data and finishes. The last group runs the tool on files in a test folder, in
 * both directions: its signatures into this verifier, and the signer's into the tool.
 */
#include "catalog/release_key.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "native_tool.hpp"
#include "support/base64.hpp"
#include "test_folder.hpp"
#include "test_signer.hpp"

namespace halvoren {
namespace {

using testing::SignOptions;
using testing::TestSigner;

// These four texts are spelled out again because the originals sit in an unnamed namespace of
// release_key.cpp. A changed wording there has to be changed here too, or the tables below fail.
constexpr std::string_view NOT_CONFIGURED =
    "La distribución firmada todavía no está configurada en esta edición del Launcher.";
// Expected when the outer Base64 layer does not decode, before the key file itself is looked at.
constexpr std::string_view KEY_TEXT_INVALID = "La clave pública de distribución no es válida.";
// Expected for defects found once the outer layer is decoded: text that is not UTF-8, a missing
// line, a wrong record size or an unknown algorithm.
constexpr std::string_view KEY_INVALID = "La clave pública no es válida.";
constexpr std::string_view SIGNATURE_INVALID = "La firma no es válida.";

// Signed in-process and also written to disk by `MinisignInterop::SetUp`, so both sides work on
// identical bytes, the final LF included.
constexpr std::string_view DATA = "Halvoren test package, version 1.2.3\n";

template <std::size_t N>
std::string as_text(const std::array<unsigned char, N>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Cuts at each LF and keeps a CR as part of its line. Text after the last LF is dropped, unlike in
// `LineReader`, so this suits files that end in LF; for those `join_lf` restores the input
// exactly.
std::vector<std::string> split_lf(const std::string& file) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = file.find('\n'); end != std::string::npos; end = file.find('\n', start)) {
        lines.push_back(file.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string join_lf(const std::vector<std::string>& lines) {
    std::string file;
    for (const auto& line : lines) {
        file += line + "\n";
    }
    return file;
}

// Both defects below exist only in a padded text; an unpadded one would pass unchanged.
std::string require_padding(std::string text) {
    // `ADD_FAILURE` does not stop the test: the text is still returned, and the row built from it
    // runs with the failure already recorded.
    if (!text.ends_with('=')) {
        ADD_FAILURE() << "Base64 without padding: " << text;
    }
    return text;
}

// The same Base64 with the low bit of its last data character set: the leftover bits are then
// no longer zero.
std::string with_leftover_bits(const std::string& base64_text) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto text = require_padding(base64_text);
    // Behind padding, the last data character carries 4 or 2 bits of data and then 2 or 4 leftover
    // bits, so its low bit is a leftover one and is zero in strict Base64. "QQ==" (the byte 'A')
    // becomes "QR==": Q is 16, 16 | 1 is 17, which is R. A lenient decoder would read the same
    // byte from both.
    const auto last = text.find_last_not_of('=');
    text[last] = alphabet[alphabet.find(text[last]) | 1U];
    return text;
}

std::string without_padding(const std::string& base64_text) {
    const auto text = require_padding(base64_text);
    // '=' occurs in Base64 only as padding at the end, so cutting at the first one removes one or
    // two of them and no data.
    return text.substr(0, text.find('='));
}

// Builds the inner two-line file; callers still have to apply the outer Base64. The two algorithm
// characters and a 40-byte tail make the 42-byte record the loader demands, so a tail of another
// length yields the size defects.
std::string key_file(std::string_view algorithm, std::string_view key_record_tail) {
    return "untrusted comment: minisign public key\n" +
           base64::encode(std::string(algorithm) + std::string(key_record_tail)) + "\n";
}

TEST(ReleaseKey, LoadsKeyTextsAndRefusesDefectsWithTheirMessages) {
    const TestSigner signer;
    const auto text = signer.public_key_text();
    // 8 bytes of key id and 32 of public key, in the order in which the record stores them after
    // the algorithm.
    const auto tail = as_text(signer.key_id()) + as_text(signer.public_key());
    const auto encode = [](const std::string& file) { return base64::encode(file); };

    // The damage sits in either of two layers, and the layer decides the message. A space or line
    // break within the outer text gives KEY_TEXT_INVALID, whereas the same space within the key
    // line gives KEY_INVALID, as the outer layer still decodes. A final CR without LF stays in the
    // key line and spoils its Base64. The two rows built on padding need a signer key file whose
    // length is no multiple of three; otherwise `require_padding` reports a failure.
    const struct {
        const char* name;
        std::string key_text;
        std::optional<std::string_view> error;  // none: loads
    } cases[] = {
        {"as written", text, {}},
        {"white space around", " \t\r\n" + text + "\n\u00a0\u3000 ", {}},
        {"CR LF line ends", encode("comment\r\n" + base64::encode("Ed" + tail) + "\r\n"), {}},
        {"key line without LF", encode("comment\n" + base64::encode("Ed" + tail)), {}},
        {"further lines ignored", encode(signer.public_key_file() + "quinta línea\n\n"), {}},
        {"\"ED\" key line", encode(key_file("ED", tail)), {}},
        {"empty", "", NOT_CONFIGURED},
        {"white space only", " \n\t\u2028 ", NOT_CONFIGURED},
        {"inner space", text.substr(0, 40) + " " + text.substr(40), KEY_TEXT_INVALID},
        {"inner line break", text.substr(0, 76) + "\n" + text.substr(76), KEY_TEXT_INVALID},
        {"outer padding missing", without_padding(text), KEY_TEXT_INVALID},
        {"outer leftover bits", with_leftover_bits(text), KEY_TEXT_INVALID},
        {"not UTF-8", encode("comment \xc3\x28\n" + base64::encode("Ed" + tail) + "\n"),
         KEY_INVALID},
        {"comment only", encode("untrusted comment: minisign public key\n"), KEY_INVALID},
        {"comment only, no LF", encode("untrusted comment: minisign public key"), KEY_INVALID},
        {"empty key line", encode("comment\n\n" + base64::encode("Ed" + tail) + "\n"), KEY_INVALID},
        {"41-byte key line", encode(key_file("Ed", tail.substr(1))), KEY_INVALID},
        {"43-byte key line", encode(key_file("Ed", tail + "x")), KEY_INVALID},
        {"algorithm \"ed\"", encode(key_file("ed", tail)), KEY_INVALID},
        {"algorithm \"EE\"", encode(key_file("EE", tail)), KEY_INVALID},
        {"key line with an inner space",
         encode("comment\n" + base64::encode("Ed" + tail).insert(28, " ") + "\n"), KEY_INVALID},
        {"key line ends in CR, no LF", encode("comment\n" + base64::encode("Ed" + tail) + "\r"),
         KEY_INVALID},
    };
    for (const auto& c : cases) {
        const auto key = load_release_public_key(c.key_text);
        if (!c.error) {
            EXPECT_TRUE(key && key->key_id == signer.key_id() &&
                        key->public_key == signer.public_key())
                << c.name;
        } else if (key) {
            // This branch keeps the next one from asking a loaded key for its error, which it does
            // not hold.
            ADD_FAILURE() << c.name << ": loads";
        } else {
            EXPECT_EQ(key.error().message, *c.error) << c.name;
            // The refusals carry just a message; a status appearing here would change what callers
            // receive.
            EXPECT_EQ(key.error().status, std::nullopt) << c.name;
        }
    }
}

TEST(ReleaseKey, KeepsCommentAndAlgorithmAsStored) {
    const TestSigner signer;
    const auto tail = as_text(signer.key_id()) + as_text(signer.public_key());

    const auto ed = load_release_public_key(signer.public_key_text());
    ASSERT_TRUE(ed.has_value());
    EXPECT_EQ(ed->untrusted_comment, split_lf(signer.public_key_file())[0]);
    EXPECT_EQ(as_text(ed->algorithm), "Ed");

    // The algorithm is kept as read, not normalised to "Ed", so the two spellings give unequal
    // records even for the same key.
    const auto upper = load_release_public_key(base64::encode(key_file("ED", tail)));
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(as_text(upper->algorithm), "ED");
    EXPECT_EQ(upper->untrusted_comment, "untrusted comment: minisign public key");
}

TEST(ReleaseKey, ProductKeyLoads) {
    const auto key = load_release_public_key();
    ASSERT_TRUE(key.has_value()) << key.error().message;
    // The comment names the key id as the minisign tool prints it; a mismatch would mean a
    // damaged key in the product configuration.
    std::string hex;
    // The printed id is a number whose lowest byte is stored first, hence the walk from the last
    // byte to the first. Stored bytes 01 02 03 04 05 06 07 AB read "AB07060504030201".
    for (auto it = key->key_id.rbegin(); it != key->key_id.rend(); ++it) {
        constexpr std::string_view digits = "0123456789ABCDEF";
        // High half first: 0xAB gives digit 10, 'A', and then digit 11, 'B'.
        hex += digits[*it >> 4U];
        hex += digits[*it & 0x0FU];
    }
    EXPECT_TRUE(key->untrusted_comment.ends_with(hex)) << key->untrusted_comment;
}

TEST(ReleaseSignature, ParsesSignatureFiles) {
    const TestSigner signer;
    const auto lf = parse_signature(signer.signature_text(DATA));
    ASSERT_TRUE(lf.has_value());
    EXPECT_EQ(lf->untrusted_comment, "untrusted comment: signature from minisign secret key");
    EXPECT_EQ(lf->key_id, signer.key_id());
    EXPECT_EQ(lf->trusted_comment, "trusted comment: " + SignOptions{}.trusted_comment);
    EXPECT_TRUE(lf->prehashed);

    // Compares whole records, so a CR left in a comment would show up. It relies on signing the
    // same data twice giving the same bytes, as Ed25519 does; a text that fails to parse equals no
    // record.
    const auto same = [&](const std::string& text) { return parse_signature(text) == *lf; };
    EXPECT_TRUE(same(signer.signature_text(DATA, {.crlf = true})));
    EXPECT_TRUE(same("\r\n " + signer.signature_text(DATA) + "\u2003\n"));

    // Parsing admits the legacy form and just records it in `prehashed`; turning it down is the
    // job of `SignatureVerifier::open`.
    const auto legacy = parse_signature(signer.signature_text(DATA, {.legacy = true}));
    ASSERT_TRUE(legacy.has_value());
    EXPECT_FALSE(legacy->prehashed);

    // The line is then the prefix alone, ending in its space. Trimming lines while reading would
    // break the prefix check here.
    const auto empty_comment =
        parse_signature(signer.signature_text(DATA, {.trusted_comment = ""}));
    ASSERT_TRUE(empty_comment.has_value());
    EXPECT_EQ(empty_comment->trusted_comment, "trusted comment: ");
}

TEST(ReleaseSignature, RefusesEveryDefect) {
    const TestSigner signer;
    // Line 2 holds 74 bytes and line 4 64 bytes: both Base64 lines end in padding.
    const auto lines = split_lf(signer.signature_file(DATA));
    ASSERT_EQ(lines.size(), 4U);
    const auto record = *base64::decode(lines[1]);
    const auto with_line = [&](std::size_t index, std::string line) {
        auto changed = lines;
        changed[index] = std::move(line);
        return base64::encode(join_lf(changed));
    };
    const auto encode = [](const std::string& file) { return base64::encode(file); };
    const auto file = join_lf(lines);
    // A file length that is no multiple of three gives an outer text with padding.
    const auto padded_file = file.size() % 3 == 0 ? file + "\n" : file;

    const struct {
        const char* name;
        std::string text;
        bool parses;
    } cases[] = {
        {"as written", encode(file), true},
        {"last line without LF", encode(file.substr(0, file.size() - 1)), true},
        {"lines after the fourth ignored", encode(file + "quinta línea\n\n"), true},
        {"empty", "", false},
        {"white space only", " \n ", false},
        {"inner space", encode(file).insert(20, " "), false},
        {"inner line break", encode(file).insert(76, "\n"), false},
        {"outer padding missing", without_padding(encode(padded_file)), false},
        {"outer leftover bits", with_leftover_bits(encode(padded_file)), false},
        {"not UTF-8", with_line(0, "untrusted comment: \xc0\xaf"), false},
        {"three lines", encode(join_lf({lines[0], lines[1], lines[2]})), false},
        {"three lines and an empty remainder",
         encode(join_lf({lines[0], lines[1], lines[2]}) + "\n"), false},
        {"line 4 ends in CR, no LF", encode(file.substr(0, file.size() - 1) + "\r"), false},
        {"line 3 without prefix", with_line(2, SignOptions{}.trusted_comment), false},
        {"line 3 prefix without its space", with_line(2, "trusted comment:"), false},
        {"line 3 prefix in capitals", with_line(2, "Trusted comment: x"), false},
        {"line 2 of 73 bytes", with_line(1, base64::encode(record.substr(0, 73))), false},
        {"line 2 of 75 bytes", with_line(1, base64::encode(record + "x")), false},
        {"line 2 padding missing", with_line(1, without_padding(lines[1])), false},
        {"line 2 leftover bits", with_line(1, with_leftover_bits(lines[1])), false},
        {"line 2 algorithm \"EE\"", with_line(1, base64::encode("EE" + record.substr(2))), false},
        {"line 2 algorithm \"ed\"", with_line(1, base64::encode("ed" + record.substr(2))), false},
        {"line 4 of 63 bytes",
         with_line(3, base64::encode(base64::decode(lines[3])->substr(0, 63))), false},
        {"line 4 of 65 bytes", with_line(3, base64::encode(*base64::decode(lines[3]) + "x")),
         false},
        {"line 4 padding missing", with_line(3, without_padding(lines[3])), false},
        {"line 4 leftover bits", with_line(3, with_leftover_bits(lines[3])), false},
        {"line 4 empty", with_line(3, ""), false},
    };
    for (const auto& c : cases) {
        const auto signature = parse_signature(c.text);
        EXPECT_EQ(signature.has_value(), c.parses) << c.name;
        if (!signature) {
            EXPECT_EQ(signature.error().message, SIGNATURE_INVALID) << c.name;
        }
    }
}

// Opens a verification of `data` against a signature text, feeding it in pieces of the given
// sizes (the last size repeats until the data runs out).
std::expected<bool, VerifyRefusal> verify(const ReleasePublicKey& key,
                                          const std::string& signature_text, std::string_view bytes,
                                          const std::vector<std::size_t>& pieces = {}) {
    // A text that does not parse is recorded as a failure as well as answered with false, so a row
    // that expects false cannot pass because of a broken signature text.
    const auto signature = parse_signature(signature_text);
    if (!signature) {
        ADD_FAILURE() << "signature does not parse";
        return false;
    }
    auto verifier = SignatureVerifier::open(key, *signature);
    if (!verifier) {
        return std::unexpected(verifier.error());
    }
    std::size_t piece = 0;
    // Empty data skips the loop, and `finish` then checks the digest of no bytes at all.
    while (!bytes.empty()) {
        // The index stops at the last entry, which is how that size repeats. A list must not end
        // in 0, or the loop would never get to the end of the data.
        const auto size =
            pieces.empty() ? bytes.size() : pieces[std::min(piece++, pieces.size() - 1)];
        verifier->update(bytes.substr(0, size));
        // `substr` shortens an oversized piece by itself, but `remove_prefix` past the end is
        // undefined, hence the `min`.
        bytes.remove_prefix(std::min(size, bytes.size()));
    }
    return verifier->finish();
}

TEST(SignatureVerifier, AcceptsOnlyAnIntactSignature) {
    const TestSigner signer;
    const TestSigner other(2);
    const auto key = *load_release_public_key(signer.public_key_text());
    auto altered = std::string(DATA);
    // Turns the 'r' of "Halvoren" into 'R', leaving the length unchanged. The table holds a view
    // of this string, so it has to live as long as the table.
    altered[5] ^= 0x20;

    // The rows stop at different stages. A foreign key id or a legacy signature is refused by
    // `open`, whereas another key under the expected id gets past it and fails the check of the
    // data signature. With a wrong global signature or an altered trusted comment, the data
    // signature still holds and the second check has to catch it.
    const struct {
        const char* name;
        std::string signature;
        std::string_view bytes;
        std::expected<bool, VerifyRefusal> result;
    } cases[] = {
        {"intact", signer.signature_text(DATA), DATA, true},
        {"CR LF line ends", signer.signature_text(DATA, {.crlf = true}), DATA, true},
        {"empty trusted comment", signer.signature_text(DATA, {.trusted_comment = ""}), DATA, true},
        {"empty data", signer.signature_text(""), "", true},
        {"data altered by one byte", signer.signature_text(DATA), altered, false},
        {"data one byte short", signer.signature_text(DATA), DATA.substr(1), false},
        {"wrong global signature", signer.signature_text(DATA, {.wrong_global_signature = true}),
         DATA, false},
        {"altered trusted comment",
         signer.signature_text(DATA, {.carried_trusted_comment = "timestamp:1767225601"}), DATA,
         false},
        {"another key under our key id", other.signature_text(DATA, {.key_id = signer.key_id()}),
         DATA, false},
        {"another key id", signer.signature_text(DATA, {.key_id = other.key_id()}), DATA,
         std::unexpected(VerifyRefusal::key_mismatch)},
        {"another key", other.signature_text(DATA), DATA,
         std::unexpected(VerifyRefusal::key_mismatch)},
        {"legacy signature over the data", signer.signature_text(DATA, {.legacy = true}), DATA,
         std::unexpected(VerifyRefusal::not_prehashed)},
    };
    for (const auto& c : cases) {
        // Compares answer and refusal together: a verification that ran and gave false does not
        // equal one that `open` turned down.
        EXPECT_EQ(verify(key, c.signature, c.bytes), c.result) << c.name;
    }
}

TEST(SignatureVerifier, GivesTheSameAnswerHoweverTheDataIsCut) {
    const TestSigner signer;
    const auto key = *load_release_public_key(signer.public_key_text());
    std::string payload(10'000, '\0');
    // The fixed seed gives the same payload on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (auto& byte : payload) {
        byte = static_cast<char>(random());
    }
    auto altered = payload;
    // The change is in the very last byte, so a verifier that lost the tail of the data would
    // wrongly accept this payload. With the cut {9999} that byte arrives as a piece of its own.
    altered[9'999] ^= 0x01;
    const auto signature = signer.signature_text(payload);

    // BLAKE2b works in blocks of 128 bytes: pieces around that size cross block edges unevenly.
    const std::vector<std::vector<std::size_t>> cuts = {
        {}, {1}, {127, 1, 128, 129, 3, 255, 256, 4096}, {5000, 0, 5000}, {9999}};
    // In the third list the first seven sizes add up to 899 bytes; 4096 is then used twice,
    // reaching 9091, and the last 909 bytes form a short piece. The 0 in the fourth list feeds an
    // empty piece midway, which must not disturb the digest.
    for (const auto& cut : cuts) {
        const auto name = "cut starting " + (cut.empty() ? "whole" : std::to_string(cut[0]));
        EXPECT_EQ(verify(key, signature, payload, cut), true) << name;
        EXPECT_EQ(verify(key, signature, altered, cut), false) << name;
    }
}

TEST(SignatureVerifier, OutlivesTheRecordsItWasOpenedFrom) {
    const TestSigner signer;
    // The optional gives the verifier a place outside the block below, as it cannot be
    // default-constructed.
    std::optional<SignatureVerifier> verifier;
    {
        const auto key = load_release_public_key(signer.public_key_text());
        const auto signature = parse_signature(signer.signature_text(DATA));
        ASSERT_TRUE(key && signature);
        auto opened = SignatureVerifier::open(*key, *signature);
        ASSERT_TRUE(opened.has_value());
        // Moves the verifier out before the block ends and destroys the key, the signature and
        // `opened`. Had it kept references to the records, the update and finish below would read
        // dead objects.
        verifier.emplace(std::move(*opened));
    }
    verifier->update(DATA);
    EXPECT_TRUE(verifier->finish());
}

// Interoperability with the minisign tool. These run wherever the tests run: the tool is part of
// the build's setup, so its absence is a failure, not a reason to skip.

std::string read_file(const std::filesystem::path& file) { return testing::read_test_file(file); }

// Runs the minisign tool with `arguments`, no input, no output.
bool minisign(const std::vector<std::string>& arguments) {
    return testing::run_native_tool("minisign", arguments);
}

using testing::native_path;

// Expects LF line ends: a CR already there would be kept and doubled, "\r\n" becoming "\r\r\n".
std::string to_crlf(const std::string& file) {
    std::string crlf;
    for (const char c : file) {
        crlf += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return crlf;
}

class MinisignInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in `SetUp` makes GoogleTest skip the test body, so a missing tool shows
        // up once, with this hint, and not as a row of failed commands.
        ASSERT_TRUE(minisign({"-v"})) << "the minisign tool is missing: run scripts/setup.sh";
        ASSERT_TRUE(testing::write_bytes(folder_ / "file", DATA));
    }

    // GoogleTest builds a new fixture object for each test, so each one gets its own folder
    // object.
    testing::TestFolder folder_;
};

TEST_F(MinisignInterop, OurVerifierAcceptsTheToolsSignatures) {
    const auto pub = folder_ / "pub", sec = folder_ / "sec", file = folder_ / "file";
    const std::filesystem::path legacy = folder_ / "file.legacy";
    // `-W` creates the key pair without a password; the tool would otherwise ask for one, and it
    // runs here without input.
    ASSERT_TRUE(minisign({"-G", "-W", "-p", native_path(pub), "-s", native_path(sec)}));
    ASSERT_TRUE(minisign(
        {"-S", "-s", native_path(sec), "-m", native_path(file), "-t", "trusted comment text"}));
    // `-l` asks for the legacy form, signed over the data itself. `-x` gives it a separate file,
    // since the default name, file.minisig, holds the signature made just before.
    ASSERT_TRUE(minisign({"-S", "-l", "-s", native_path(sec), "-m", native_path(file), "-x",
                          native_path(legacy), "-t", "trusted comment text"}));

    const auto key = load_release_public_key(base64::encode(read_file(pub)));
    ASSERT_TRUE(key.has_value()) << key.error().message;
    const auto signature_file = read_file(folder_ / "file.minisig");
    const auto signature = base64::encode(signature_file);
    const auto parsed = parse_signature(signature);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->trusted_comment, "trusted comment: trusted comment text");

    EXPECT_EQ(verify(*key, signature, DATA), true);
    // The line ends are changed before the Base64 step, so the CRs are inside the signature file
    // and not around its encoded text.
    EXPECT_EQ(verify(*key, base64::encode(to_crlf(signature_file)), DATA), true);
    EXPECT_EQ(verify(*key, signature, std::string(DATA) + "x"), false);
    EXPECT_EQ(verify(*key, base64::encode(read_file(legacy)), DATA),
              std::unexpected(VerifyRefusal::not_prehashed));
}

TEST_F(MinisignInterop, TheToolAcceptsOurSignatures) {
    const TestSigner signer;
    const auto pub = folder_ / "pub", file = folder_ / "file", sig = folder_ / "file.minisig";
    ASSERT_TRUE(signer.write_public_key_file(pub));
    ASSERT_TRUE(signer.write_signature_file(sig, DATA));
    // The command names paths, not contents, so the same one serves all three runs while the files
    // behind it are rewritten.
    const std::vector<std::string> verify_command = {
        "-V", "-p", native_path(pub), "-m", native_path(file), "-x", native_path(sig)};

    // This success gives the later refusals their meaning: without it, they could come from a bad
    // path or key file.
    EXPECT_TRUE(minisign(verify_command));

    auto altered = std::string(DATA);
    // Turns 'H' into 'I', so the data differs by one bit while key and signature stay as they
    // were.
    altered[0] ^= 0x01;
    ASSERT_TRUE(testing::write_bytes(file, altered));
    EXPECT_FALSE(minisign(verify_command));

    // The other way round: a signature whose global signature is broken fails there too.
    ASSERT_TRUE(testing::write_bytes(file, DATA));
    // The file holds the signed data again, so the broken global signature is the one defect left.
    ASSERT_TRUE(signer.write_signature_file(sig, DATA, {.wrong_global_signature = true}));
    EXPECT_FALSE(minisign(verify_command));
}

}  // namespace
}  // namespace halvoren
