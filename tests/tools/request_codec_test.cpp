// The protocol's messages: what is encoded comes back, and every frame that
// is cut short, carries a value out of its bounds or has bytes left over is
// refused without reading past its end.
#include <gtest/gtest.h>

#include <string>

#include "request_codec.h"

namespace cryptodisk {
namespace {

// Sends messages through the encoder and the decoder and compares the two ends, then hands the
// decoder frames that are wrong in a single respect. Text turns an encoded frame into a plain
// string that a test can cut or patch, and Bytes turns the result back into what the decoder
// takes. The round trip of SampleRequest also supports the truncation test: since the whole frame
// decodes, a refusal there can only come from the missing bytes.
SecureBytes Bytes(const std::string& text) {
    return SecureBytes(text.begin(), text.end());
}

std::string Text(const SecureBytes& bytes) { return std::string(bytes.data(), bytes.size()); }

// The paths, passwords and letters differ from one another, so that two fields swapped by the
// codec cannot go unnoticed.
Request SampleRequest() {
    Request request;
    request.command = Command::SetSettings;
    request.path = "/home/ann/vault.cd";
    request.newPath = "/home/ann/other.cd";
    request.password = Bytes("pässword");
    request.newPassword = Bytes("new");
    // Eight different bytes, so that one lost or moved on either side changes the number.
    request.size = 0x0102030405060708ull;
    request.letter = u'M';
    request.force = true;
    request.autoActivation = AutoActivationChange::On;
    // Set needs a letter beside it: the decoder refuses this change when lastLetter is empty.
    request.lastLetterChange = LastLetterChange::Set;
    request.lastLetter = u'Q';
    request.mountPoint = "/home/ann/vault";
    return request;
}

TEST(RequestCodecTest, RequestReplyAndProgressComeBackAsEncoded) {
    Request decoded;
    ASSERT_TRUE(DecodeRequest(EncodeRequest(SampleRequest()), decoded));
    EXPECT_EQ(decoded.command, Command::SetSettings);
    EXPECT_EQ(decoded.path, "/home/ann/vault.cd");
    EXPECT_EQ(decoded.newPath, "/home/ann/other.cd");
    EXPECT_EQ(Text(decoded.password), "pässword");
    EXPECT_EQ(Text(decoded.newPassword), "new");
    EXPECT_EQ(decoded.size, 0x0102030405060708ull);
    EXPECT_EQ(decoded.letter, u'M');
    EXPECT_TRUE(decoded.force);
    EXPECT_EQ(decoded.autoActivation, AutoActivationChange::On);
    EXPECT_EQ(decoded.lastLetterChange, LastLetterChange::Set);
    EXPECT_EQ(decoded.lastLetter, u'Q');
    EXPECT_EQ(decoded.mountPoint, "/home/ann/vault");

    Reply reply;
    reply.result = zel::MakeResult(0xAF160002);
    // Differs from `result`, so that the two cannot be exchanged unnoticed.
    reply.cryptoDisk = zel::sOk;
    reply.mounted = true;
    reply.letter = u'M';
    CryptoDiskSettings settings;
    settings.id[0] = 0xAB;
    settings.id[15] = 0x01;
    settings.autoActivation = true;
    settings.lastMountDiskLetter = u'M';
    reply.settings = settings;
    reply.path = "/x/y.cd";
    reply.root = "/run/cryptodisk/M";
    reply.device = "/run/cryptodisk/M.device";
    Reply decodedReply;
    ASSERT_TRUE(DecodeReply(EncodeReply(reply), decodedReply));
    EXPECT_EQ(decodedReply.result, reply.result);
    EXPECT_EQ(decodedReply.cryptoDisk, zel::sOk);
    EXPECT_TRUE(decodedReply.mounted);
    EXPECT_EQ(decodedReply.letter, u'M');
    // An assertion, because the comparison below dereferences the optional.
    ASSERT_TRUE(decodedReply.settings);
    EXPECT_EQ(*decodedReply.settings, settings);
    EXPECT_EQ(decodedReply.path, "/x/y.cd");
    EXPECT_EQ(decodedReply.root, "/run/cryptodisk/M");
    EXPECT_EQ(decodedReply.device, "/run/cryptodisk/M.device");

    Progress progress;
    ASSERT_TRUE(DecodeProgress(EncodeProgress({Command::Convert, 42}), progress));
    EXPECT_EQ(progress.command, Command::Convert);
    EXPECT_EQ(progress.percent, 42u);
    EXPECT_EQ(PeekKind(EncodeProgress({Command::Format, 1})), MessageKind::Progress);
}

TEST(RequestCodecTest, EveryTruncationOfARequestIsRefused) {
    const std::string whole = Text(EncodeRequest(SampleRequest()));
    // Runs from the empty frame to the one that lacks only its last byte; the whole frame is left
    // out, because it decodes.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        Request decoded;
        EXPECT_FALSE(DecodeRequest(Bytes(whole.substr(0, size)), decoded)) << "cut to " << size << " bytes";
    }
    Request decoded;
    // The added byte is a zero, so the refusal has to come from the count of bytes and not from an
    // odd value.
    EXPECT_FALSE(DecodeRequest(Bytes(whole + '\0'), decoded)) << "a byte left over";
}

TEST(RequestCodecTest, ValuesOutOfTheirBoundsAreRefused) {
    // Offsets in the encoding of a request whose strings are empty: kind 0,
    // version 1, command 2, four lengths at 3, 7, 11, 15, size at 19,
    // letter 27, force 28, auto-activation 29, last-letter change 30, letter 31,
    // mount point length at 32.
    Request plain;
    plain.command = Command::Info;
    plain.path.clear();
    const std::string base = Text(EncodeRequest(plain));
    // 3 single bytes, 16 for four lengths, 8 for the size, 5 single bytes and 4 for the last
    // length make 36. A change of the layout stops the test here, before the offsets below hit
    // other fields.
    ASSERT_EQ(base.size(), 36u);
    // Each case overwrites one byte of the valid frame. Offset 6 is the highest byte of the path
    // length at 3, so 0x80 there makes it 0x80000000. The 2 at offset 30 is refused because the
    // letter at 31 stays empty.
    struct Case {
        std::size_t offset;
        char value;
        const char* what;
    } cases[] = {
        {0, 2, "a reply where a request belongs"},
        {1, 9, "an unknown protocol version"},
        {2, 0, "command 0"},
        {2, 15, "a command beyond the last"},
        {3, 100, "a path length beyond the frame"},
        {6, char(0x80), "a length of two gigabytes"},
        {27, 'm', "a lower-case letter"},
        {27, '1', "a digit as letter"},
        {28, 2, "a boolean of 2"},
        {29, 3, "an unknown auto-activation change"},
        {30, 3, "an unknown last-letter change"},
        {30, 2, "setting the last letter to no letter"},
        {32, 100, "a mount point length beyond the frame"},
    };
    for (const Case& entry : cases) {
        // A fresh copy for each case, so that the damage does not add up.
        std::string frame = base;
        frame[entry.offset] = entry.value;
        Request decoded;
        EXPECT_FALSE(DecodeRequest(Bytes(frame), decoded)) << entry.what;
    }
}

TEST(RequestCodecTest, OverlongFieldsAreRefused) {
    Request request;
    // The slash makes the path one byte longer than the limit.
    request.path = "/" + std::string(maximumPathBytes, 'a');
    Request decoded;
    EXPECT_FALSE(DecodeRequest(EncodeRequest(request), decoded)) << "a path beyond the limit";

    Request secret;
    secret.path = "/x";
    secret.password = SecureBytes(maximumPasswordBytes + 1, 'p');
    EXPECT_FALSE(DecodeRequest(EncodeRequest(secret), decoded)) << "a password beyond the limit";

    Request zero;
    // The explicit length keeps the zero byte; without it the string would end at "/a".
    zero.path = std::string("/a\0b", 4);
    EXPECT_FALSE(DecodeRequest(EncodeRequest(zero), decoded)) << "a path with a zero byte";
}

TEST(RequestCodecTest, ProgressBeyondAHundredPercentIsRefused) {
    std::string frame = Text(EncodeProgress({Command::Format, 100}));
    // The percentage follows kind, version and command. Patching the finished frame leaves the
    // encoder out of the question.
    frame[3] = 101;
    Progress progress;
    EXPECT_FALSE(DecodeProgress(Bytes(frame), progress));
}

}  // namespace
}  // namespace cryptodisk
