// The QR login code: payload text, Base64, cipher and URL tables; the image decoded back
// with zbarimg to the URL, its p deciphered and parsed as JSON; the PNG's chunks and
// pixels; and write_png_file failing without ending the process.
#include "QRPayload.h"

#include "ChildProcess.h"
#include "TempDir.h"
#include "TestFiles.h"
#include "des.h"

#include <gtest/gtest.h>

#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kDigest[] = "\x01" "5ebe2294ecd0e0f08eab7690d2a6ee69";
const char kHost[] = "qr.lan.test";

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs a shell command and returns its standard output (bounded by the command itself).
std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string payloadOf(const char* group, const char* user, long long now)
{
    char out[kQRPayloadSize];
    int n = make_qr_payload(group, user, kDigest, now, out, sizeof out);
    return n < 0 ? "<refused>" : std::string(out, static_cast<size_t>(n));
}

TEST(QRPayload, Base64Table)
{
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        char out[16];
        int n = base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), out, sizeof out);
        EXPECT_EQ(n, static_cast<int>(strlen(c.out))) << c.out;
        EXPECT_STREQ(out, c.out);
    }
    char small[8] = "keep";
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>("foobar"), 6, small, 8), -1);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>("foo"), 3, small, 5), 4);
}

TEST(QRPayload, TextHasTheFourKeysInOrder)
{
    std::string p = payloadOf("g1", "u1", 1700000000);
    // The 33 bytes of the digest are 44 Base64 characters.
    EXPECT_EQ(p, "{\"g\":\"g1\",\"u\":\"u1\",\"p\":\"ATVlYmUyMjk0ZWNkMGUwZjA4ZWFiNzY5MGQyYTZlZTY5\","
                 "\"t\":\"1700000000\"}");
    // The time is not cut to 32 bits.
    EXPECT_NE(payloadOf("g", "u", 5000000000LL).find("\"t\":\"5000000000\""), std::string::npos);
}

TEST(QRPayload, NamesAreJsonEscaped)
{
    const struct {
        const char* name;
        const char* escaped;
    } cases[] = {
        {"a\"b", "a\\\"b"},          {"a\\b", "a\\\\b"},   {"line\nbreak", "line\\u000abreak"},
        {"\x01\x1f\x7f", "\\u0001\\u001f\\u007f"}, {"组名", "组名"}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string p = payloadOf(c.name, "u", 1);
        EXPECT_EQ(p.substr(0, 6 + strlen(c.escaped) + 1), std::string("{\"g\":\"") + c.escaped + "\"") << c.name;
    }
}

// A payload that does not fit its 512-byte buffer is refused, never cut.
TEST(QRPayload, TooLongIsRefused)
{
    std::string fixed = payloadOf("", "", 1);
    size_t room = kQRPayloadSize - 1 - fixed.size();
    std::string fits(room, 'g');
    EXPECT_EQ(payloadOf(fits.c_str(), "", 1).size(), kQRPayloadSize - 1);
    std::string over(room + 1, 'g');
    EXPECT_EQ(payloadOf(over.c_str(), "", 1), "<refused>");
    // Escapes count: one quote takes two bytes.
    std::string quoted(room - 1, 'g');
    quoted += '"';
    EXPECT_EQ(payloadOf(quoted.c_str(), "", 1), "<refused>");
}

TEST(QRPayload, CipherHexLengths)
{
    const struct {
        size_t len;
        int digits;
    } cases[] = {{0, 16}, {7, 16}, {8, 32}, {100, 208}, {104, 224}, {511, 1024}, {512, -1}};
    for (const auto& c : cases) {
        std::string payload(c.len, 'x');
        char hex[kQRHexSize];
        EXPECT_EQ(encrypt_qr_payload(kDefaultQrDesKey, payload.c_str(), c.len, hex, sizeof hex), c.digits) << c.len;
        if (c.digits > 0) {
            EXPECT_EQ(strlen(hex), static_cast<size_t>(c.digits));
        }
    }
}

TEST(QRPayload, UrlOnTheWebHost)
{
    char url[kQRUrlSize];
    EXPECT_EQ(make_qr_url(kHost, "00ff", url, sizeof url), 56);
    EXPECT_STREQ(url, "http://qr.lan.test/productPhone.php?p=00ff&prod=lanweave");
    EXPECT_EQ(make_web_url("www.lan.test", "/prod/bbs.php?prod=lanweave", url, sizeof url), 46);
    EXPECT_STREQ(url, "http://www.lan.test/prod/bbs.php?prod=lanweave");
    EXPECT_EQ(make_qr_url("", "00", url, sizeof url), -1);
    EXPECT_EQ(make_qr_url(nullptr, "00", url, sizeof url), -1);
    // The longest hex text does not fit with the host and path: refused, not cut.
    std::string hex(1024, 'a');
    EXPECT_EQ(make_qr_url(kHost, hex.c_str(), url, sizeof url), -1);
    EXPECT_STREQ(url, "");
    std::string fits(kQRUrlSize - 1 - strlen("http://qr.lan.test/productPhone.php?p=&prod=lanweave"), 'a');
    EXPECT_EQ(make_qr_url(kHost, fits.c_str(), url, sizeof url), static_cast<int>(kQRUrlSize - 1));
}

// Chunk types of a PNG file in order, with the data of the first of each type.
struct PngChunks {
    std::vector<std::string> types;
    std::vector<std::string> data;
};

PngChunks chunksOf(const std::string& png)
{
    PngChunks c;
    if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return c;
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(png.data() + pos);
        size_t len = static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (pos + 12 + len > png.size())
            break;
        c.types.push_back(png.substr(pos + 4, 4));
        c.data.push_back(png.substr(pos + 8, len));
        pos += 12 + len;
    }
    return c;
}

unsigned be32(const std::string& s, size_t at)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    return static_cast<unsigned>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// A symbol of width 29 (version 3) gives a 93 x 93 image: palette, tRNS, pHYs, and every
// pixel as the modules say, with a white margin of 3 pixels.
TEST(QRImage, ChunksAndPixels)
{
    QRcode* symbol = encode_qr_url("http://qr.lan.test/?p=1");
    ASSERT_NE(symbol, nullptr);
    ASSERT_EQ(symbol->width, 29);
    TempDir dir;
    std::string path = dir.path() + "/qrimg.png";
    ASSERT_EQ(write_png_file(symbol, path.c_str()), 0);
    EXPECT_EQ(FileMode(path), 0600u);

    PngChunks c = chunksOf(ReadWholeFile(path));
    ASSERT_GE(c.types.size(), 6u);
    EXPECT_EQ(c.types[0], "IHDR");
    EXPECT_EQ(c.types[1], "PLTE");
    EXPECT_EQ(c.types[2], "tRNS");
    EXPECT_EQ(c.types[3], "pHYs");
    EXPECT_EQ(c.types[4], "IDAT");
    EXPECT_EQ(c.types.back(), "IEND");
    const std::string& ihdr = c.data[0];
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(be32(ihdr, 0), 93u);
    EXPECT_EQ(be32(ihdr, 4), 93u);
    EXPECT_EQ(ihdr.substr(8), std::string("\x01\x03\x00\x00\x00", 5)) << "1 bit, palette, no interlace";
    EXPECT_EQ(c.data[1], std::string("\x00\x00\x00\xff\xff\xff", 6));
    EXPECT_EQ(c.data[2], "\xff\xff");
    ASSERT_EQ(c.data[3].size(), 9u);
    EXPECT_EQ(be32(c.data[3], 0), 3779u);
    EXPECT_EQ(be32(c.data[3], 4), 3779u);
    EXPECT_EQ(c.data[3][8], 1) << "unit metre";

    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, path.c_str()), 0);
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0);
    int wrong = 0;
    for (int y = 0; y < 93; ++y) {
        for (int x = 0; x < 93; ++x) {
            int mx = x / 3 - 1, my = y / 3 - 1;
            bool dark = mx >= 0 && my >= 0 && mx < 29 && my < 29 && (symbol->data[my * 29 + mx] & 1);
            if (pixels[static_cast<size_t>(y * 93 + x)] != (dark ? 0 : 255))
                ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0);
    QRcode_free(symbol);
}

// The image as a phone sees it: the URL on the web host, whose p deciphers with the key
// into JSON with the four values.
TEST(QRImage, DecodesBackToTheLogin)
{
    TempDir dir;
    std::string path = dir.write("qrimg.png", "stale");
    chmod(path.c_str(), 0644);
    const char group[] = "grp \"q\" \\ 组";
    const char user[] = "alice\n";
    long long before = time(nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(generate_qrcode(group, user, kDigest, "plovekrast", kHost, path.c_str()), 0);
    std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "") << "the payload, URL and digest are never logged";
    long long after = time(nullptr);
    EXPECT_EQ(FileMode(path), 0600u);

    std::string url = commandOutput("zbarimg --nodbus -q --raw '" + path + "'");
    ASSERT_FALSE(url.empty()) << "zbarimg (zbar-tools) read nothing";
    if (url.back() == '\n')
        url.pop_back();
    const std::string prefix = std::string("http://") + kHost + "/productPhone.php?p=";
    const std::string suffix = "&prod=lanweave";
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    ASSERT_GT(url.size(), prefix.size() + suffix.size());
    ASSERT_EQ(url.substr(url.size() - suffix.size()), suffix) << url;
    std::string hex = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
    EXPECT_EQ(hex.size() % 16, 0u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

    unsigned char plain[kQRPayloadSize + 8];
    int n = decrypt_from_str("plovekrast", hex.c_str(), static_cast<int>(hex.size()), plain, kQRPayloadSize);
    ASSERT_GT(n, 0);
    std::string json(reinterpret_cast<char*>(plain), static_cast<size_t>(n));
    std::string jsonFile = dir.write("payload.json", json);
    // Python's json module is the independent reader: keys in order, values as hex bytes.
    std::string parsed = commandOutput(
        "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
        "print(\" \".join(k+\"=\"+d[k].encode().hex() for k in d))' '" + jsonFile + "'");
    auto hexOf = [](const std::string& s) {
        std::string out;
        char two[3];
        for (unsigned char ch : s) {
            snprintf(two, sizeof two, "%02x", ch);
            out += two;
        }
        return out;
    };
    std::string expectedStart = "g=" + hexOf(group) + " u=" + hexOf(user) + " p=" +
                                hexOf("ATVlYmUyMjk0ZWNkMGUwZjA4ZWFiNzY5MGQyYTZlZTY5") + " t=";
    ASSERT_EQ(parsed.compare(0, expectedStart.size(), expectedStart), 0) << parsed << "\n" << json;
    std::string tHex = parsed.substr(expectedStart.size());
    while (!tHex.empty() && tHex.back() == '\n')
        tHex.pop_back();
    std::string tText;
    for (size_t i = 0; i + 1 < tHex.size(); i += 2)
        tText += static_cast<char>(std::stoi(tHex.substr(i, 2), nullptr, 16));
    long long t = std::stoll(tText);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

// Failures of the chain leave no image (a stale one goes too) and log no secret.
TEST(QRImage, FailedChainLeavesNoImageAndLogsNoSecret)
{
    TempDir dir;
    std::string path = dir.write("qrimg.png", "stale image of an earlier login");
    std::string longName(600, 'n');
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(generate_qrcode(longName.c_str(), "u", kDigest, "plovekrast", kHost, path.c_str()), -1);
    EXPECT_FALSE(exists(path));
    dir.write("qrimg.png", "stale");
    EXPECT_EQ(generate_qrcode("g", "u", kDigest, "plovekrast", "", path.c_str()), -1);
    EXPECT_FALSE(exists(path));
    // Names that fit the payload (about 500 bytes) but not the URL.
    std::string nearly(420, 'n');
    EXPECT_EQ(generate_qrcode(nearly.c_str(), "u", kDigest, "plovekrast", kHost, path.c_str()), -1);
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    EXPECT_EQ(out.find("5ebe2294"), std::string::npos);
    EXPECT_EQ(out.find("nnnn"), std::string::npos);
    EXPECT_EQ(out.find("productPhone"), std::string::npos);
}

// write_png_file into a folder that is missing or not writable, or onto a device that
// fails its writes: -1, the process lives, and nothing but a partial file of ours goes.
TEST(QRImage, WriteFailuresReturnMinusOne)
{
    QRcode* symbol = encode_qr_url("http://qr.lan.test/?p=1");
    ASSERT_NE(symbol, nullptr);
    TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_png_file(symbol, (dir.path() + "/missing/qrimg.png").c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to create file: " + dir.path() + "/missing/qrimg.png\n"), std::string::npos) << err;
    EXPECT_EQ(write_png_file(nullptr, (dir.path() + "/qrimg.png").c_str()), -1);

    if (exists("/dev/full")) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(write_png_file(symbol, "/dev/full"), -1);
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to write PNG image.\n"), std::string::npos) << err;
        EXPECT_TRUE(exists("/dev/full")) << "a device is never removed";
    }

    // Not writable: a read-only folder for a user that is not root.
    std::string ro = dir.path() + "/readonly";
    mkdir(ro.c_str(), 0555);
    chmod(dir.path().c_str(), 0755);
    std::string result = RunInChild([&]() -> std::string {
        if (geteuid() == 0 && setgid(65534) == 0 && setuid(65534) != 0)
            return "setuid failed";
        fclose(stderr);
        int r = write_png_file(symbol, (ro + "/qrimg.png").c_str());
        return r == -1 && !exists(ro + "/qrimg.png") ? "ok" : "wrote into a read-only folder";
    });
    EXPECT_EQ(result, "ok");
    QRcode_free(symbol);
}

}  // namespace
