// The QR login payload and its PNG image.
#include "QRPayload.h"

#include "des.h"

#include <openssl/evp.h>
#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// make_qr_url replaces the single "%s" of this text with the hex digits by a string search; the
// text never goes through printf.
const char kQRUrlPathFormat[] = "/productPhone.php?p=%s&prod=lanweave";

namespace {

// The image: 3 pixels a module, a margin of one module, 96 dpi.
const int kPixelsPerModule = 3;
// The margin lies on every side, so the image width adds it twice.
const int kMarginModules = 1;
const png_uint_32 kPixelsPerMetre = 3779;

// A JSON string body: quote, backslash and control bytes escaped; other bytes as they are.
std::string jsonEscaped(const char* text)
{
    std::string out;
    // A null text is escaped as the empty one.
    for (const char* p = text ? text : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A text that would not fit: nothing of it is kept.
int refuse(char* out, size_t outSize)
{
    // With a null or zero-sized buffer nothing is written; the result is always -1.
    if (out && outSize > 0)
        out[0] = '\0';
    return -1;
}

int putText(const std::string& text, char* out, size_t outSize)
{
    // The room must hold the text and its NUL, e.g. ten characters need outSize 11; the result is
    // the length without the NUL.
    if (!out || text.size() + 1 > outSize)
        return refuse(out, outSize);
    memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// Only a regular file is an image of ours; a device or a fifo at the path stays.
void removeImage(const char* path, bool regularFile)
{
    if (regularFile)
        unlink(path);
}

}  // namespace

int base64_encode(const unsigned char* in, size_t len, char* out, size_t outSize)
{
    // Four characters for each started group of three bytes, e.g. 33 bytes give 44 characters and
    // need outSize 45; EVP_EncodeBlock takes an int length, hence the cap, and writes the NUL
    // itself.
    size_t need = 4 * ((len + 2) / 3);
    if (!out || (len > 0 && !in) || need + 1 > outSize || len > 0x7fffffff)
        return refuse(out, outSize);
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), in, static_cast<int>(len));
}

int make_qr_payload(const char* group, const char* user, const char* digest, long long now,
                    char* out, size_t outSize)
{
    const char* d = digest ? digest : "";
    size_t dlen = strlen(d);
    // The buffer is sized exactly for the encoded text and its NUL; an empty digest gives one
    // byte, plen 0 and "p":"".
    std::string p(4 * ((dlen + 2) / 3) + 1, '\0');
    int plen = base64_encode(reinterpret_cast<const unsigned char*>(d), dlen, &p[0], p.size());
    if (plen < 0)
        return refuse(out, outSize);
    // Dropping the NUL keeps it out of the concatenated text.
    p.resize(static_cast<size_t>(plen));
    // The Base64 text is not escaped, since its alphabet holds no quote or backslash; the time is
    // written in decimal inside quotes.
    std::string text = "{\"g\":\"" + jsonEscaped(group) + "\",\"u\":\"" + jsonEscaped(user) +
                       "\",\"p\":\"" + p + "\",\"t\":\"" + std::to_string(now) + "\"}";
    return putText(text, out, outSize);
}

int encrypt_qr_payload(const char* qrDesKey, const char* payload, size_t len, char* hex,
                       size_t hexSize)
{
    // Every 8 bytes, and the padding, give 16 digits.
    size_t need = 2 * 8 * (len / 8 + 1);
    // PKCS #5 always adds 1 to 8 bytes, so there are len/8+1 blocks, e.g. a 20-byte payload gives
    // 3 blocks and 48 digits, needing hexSize 49; the room passed on excludes the NUL.
    if (!hex || !payload || need + 1 > hexSize || need > 2 * 2048)
        return refuse(hex, hexSize);
    return encrypt_to_str(qrDesKey, reinterpret_cast<const unsigned char*>(payload),
                          static_cast<int>(len), hex, static_cast<int>(hexSize - 1));
}

int make_web_url(const char* webHost, const char* pathAndQuery, char* out, size_t outSize)
{
    // A null or empty host is refused rather than giving a URL with no host.
    if (!webHost || !*webHost)
        return refuse(out, outSize);
    return putText(std::string("http://") + webHost + (pathAndQuery ? pathAndQuery : ""), out,
                   outSize);
}

int make_qr_url(const char* webHost, const char* hex, char* out, size_t outSize)
{
    std::string path = kQRUrlPathFormat;
    // A null hex text leaves the query parameter empty.
    path.replace(path.find("%s"), 2, hex ? hex : "");
    return make_web_url(webHost, path.c_str(), out, outSize);
}

QRcode* encode_qr_url(const char* url)
{
    // A null URL returns null without calling the library.
    if (!url)
        return nullptr;
    return QRcode_encodeString8bit(url, 0, QR_ECLEVEL_Q);
}

int write_png_file(const QRcode* qrcode, const char* path)
{
    if (!qrcode || !path || qrcode->width <= 0)
        return -1;
    // For "-" the stream is standard output, which is flushed at the end but never closed.
    const bool toStdout = strcmp(path, "-") == 0;
    // E.g. a symbol 25 modules wide gives (25+2)*3 = 81 pixels a side; at one bit a pixel a row
    // then takes 11 bytes.
    const png_uint_32 realwidth =
        static_cast<png_uint_32>((qrcode->width + 2 * kMarginModules) * kPixelsPerModule);
    const size_t rowBytes = (realwidth + 7) / 8;
    unsigned char* row = static_cast<unsigned char*>(malloc(rowBytes));
    if (!row) {
        fprintf(stderr, "Failed to allocate memory.\n");
        return -1;
    }

    FILE* fp = nullptr;
    bool regularFile = false;
    if (toStdout) {
        fp = stdout;
    } else {
        // O_TRUNC clears an earlier image; the 0600 of open only applies to a new file, so an
        // existing regular file gets fchmod as well, and the mode of any other kind is left alone.
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0)
            regularFile = S_ISREG(st.st_mode);
        if (fd >= 0 && (!regularFile || fchmod(fd, 0600) == 0))
            fp = fdopen(fd, "wb");
        if (!fp) {
            // close and unlink may change errno before perror reports it.
            int err = errno;
            if (fd >= 0) {
                close(fd);
                removeImage(path, regularFile);
            }
            fprintf(stderr, "Failed to create file: %s\n", path);
            errno = err;
            perror(nullptr);
            free(row);
            return -1;
        }
    }

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        fprintf(stderr, png ? "Failed to initialize PNG write.\n"
                            : "Failed to initialize PNG writer.\n");
        // When the write struct could not be made, there is nothing to destroy and null is passed.
        png_destroy_write_struct(png ? &png : nullptr, nullptr);
        if (!toStdout) {
            fclose(fp);
            removeImage(path, regularFile);
        }
        free(row);
        return -1;
    }
    // Nothing set below is read after a jump but these four, all fixed before setjmp.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fprintf(stderr, "Failed to write PNG image.\n");
        if (!toStdout) {
            fclose(fp);
            removeImage(path, regularFile);
        }
        free(row);
        return -1;
    }

    // Index 0 is black and 1 white: rows start all ones (white) and dark modules clear their bits.
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    png_byte alpha[2] = {255, 255};
    png_set_PLTE(png, info, palette, 2);
    png_set_tRNS(png, info, alpha, 2, nullptr);
    png_init_io(png, fp);
    png_set_IHDR(png, info, realwidth, realwidth, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, kPixelsPerMetre, kPixelsPerMetre, PNG_RESOLUTION_METER);
    png_write_info(png, info);

    const int marginPixels = kMarginModules * kPixelsPerModule;
    memset(row, 0xff, rowBytes);
    for (int y = 0; y < marginPixels; ++y)
        png_write_row(png, row);
    // The symbol data holds width*width bytes row by row; bit 0 of a byte set means a dark module.
    const unsigned char* module = qrcode->data;
    for (int y = 0; y < qrcode->width; ++y) {
        memset(row, 0xff, rowBytes);
        for (int x = 0; x < qrcode->width; ++x, ++module) {
            if (!(*module & 1))
                continue;
            for (int k = 0; k < kPixelsPerModule; ++k) {
                // E.g. x = 2 with a 3-pixel margin gives bits 9 to 11; bit 9 is in byte 1 under
                // mask 0x40, the first pixel being the highest bit.
                int bit = marginPixels + x * kPixelsPerModule + k;
                row[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
            }
        }
        // Each module row is written three times so that modules are square.
        for (int k = 0; k < kPixelsPerModule; ++k)
            png_write_row(png, row);
    }
    memset(row, 0xff, rowBytes);
    for (int y = 0; y < marginPixels; ++y)
        png_write_row(png, row);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    free(row);

    if (toStdout)
        return fflush(fp) == 0 ? 0 : -1;
    // fclose reports buffered write errors too; the file is removed then.
    if (fclose(fp) != 0) {
        fprintf(stderr, "Failed to write PNG image.\n");
        removeImage(path, regularFile);
        return -1;
    }
    return 0;
}

int generate_qrcode(const char* group, const char* user, const char* digest,
                    const char* qrDesKey, const char* webHost, const char* path)
{
    char payload[kQRPayloadSize];
    char hex[kQRHexSize];
    char url[kQRUrlSize];
    int result = -1;
    QRcode* symbol = nullptr;
    int plen = make_qr_payload(group, user, digest, static_cast<long long>(time(nullptr)), payload,
                               sizeof payload);
    if (plen < 0) {
        fprintf(stderr, "generate_qrcode: the group and user names are too long for the QR code\n");
    } else if (encrypt_qr_payload(qrDesKey, payload, static_cast<size_t>(plen), hex, sizeof hex) < 0) {
        fprintf(stderr, "generate_qrcode: the payload does not fit its cipher buffer\n");
    } else if (make_qr_url(webHost, hex, url, sizeof url) < 0) {
        fprintf(stderr, "generate_qrcode: the QR URL does not fit (web host empty or names too long)\n");
    } else if (!(symbol = encode_qr_url(url))) {
        fprintf(stderr, "generate_qrcode: QRcode_encodeString8bit failed: %s\n", strerror(errno));
    } else {
        result = write_png_file(symbol, path);
    }
    // The symbol is freed on every path that made one.
    if (symbol)
        QRcode_free(symbol);
    // A stale image of an earlier login must not be shown for this one.
    if (result != 0 && path && strcmp(path, "-") != 0)
        remove_qr_image(path);
    // The buffers held the digest's Base64 and its cipher text, so they are cleared before the
    // stack is left.
    memset(payload, 0, sizeof payload);
    memset(hex, 0, sizeof hex);
    memset(url, 0, sizeof url);
    return result;
}

void remove_qr_image(const char* path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is not a regular file and
    // stays.
    if (path && lstat(path, &st) == 0)
        removeImage(path, S_ISREG(st.st_mode));
}
