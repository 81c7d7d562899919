// The QR code of a login for a phone: the payload text, its Base64 and DES steps, the web
// URL that carries it, the QR symbol, and the whole chain into a PNG file. Plain functions
// with no toolkit; the information window reads the settings and the credential store and
// hands the values in.
#ifndef QRPAYLOAD_H
#define QRPAYLOAD_H

#include <qrencode.h>

#include <cstddef>

// Buffer sizes with the NUL: the payload text, the hex text of its ciphertext, the URL.
const size_t kQRPayloadSize = 512;
const size_t kQRHexSize = 1025;
const size_t kQRUrlSize = 1024;

// Path and query of the URL the phone opens; %s is the hex text of the enciphered payload.
extern const char kQRUrlPathFormat[];

// Standard Base64 with padding of `len` bytes into `out` (outSize bytes with the NUL).
// The text length, or -1 when it would not fit (out is then "").
int base64_encode(const unsigned char* in, size_t len, char* out, size_t outSize);

// The payload text {"g":"<group>","u":"<user>","p":"<Base64 of digest>","t":"<now>"}:
// keys in that order, the group and user JSON-escaped, `now` in whole seconds since 1970.
// The text length, or -1 when it would not fit in outSize bytes with the NUL (out is "").
int make_qr_payload(const char* group, const char* user, const char* digest, long long now,
                    char* out, size_t outSize);

// The payload enciphered under the first 8 bytes of `qrDesKey` (DES-ECB, PKCS #5) as
// lower-case hex text into `hex` (hexSize bytes with the NUL). The text length, or -1 when
// the text would not fit.
int encrypt_qr_payload(const char* qrDesKey, const char* payload, size_t len, char* hex,
                       size_t hexSize);

// "http://" + webHost + pathAndQuery into `out` (outSize bytes with the NUL): the pages of
// the maker's web site. The length, or -1 when it would not fit or the host is empty.
int make_web_url(const char* webHost, const char* pathAndQuery, char* out, size_t outSize);

// The URL of the QR code: make_web_url with kQRUrlPathFormat filled with the hex text.
int make_qr_url(const char* webHost, const char* hex, char* out, size_t outSize);

// The QR symbol of a URL: 8-bit mode, the smallest version that holds it, error
// correction level Q. Null when it cannot be encoded; free it with QRcode_free.
QRcode* encode_qr_url(const char* url);

// Writes the symbol as a PNG: a 1-bit palette image (0 black, 1 white, both opaque in a
// tRNS chunk), 3779 pixels per metre in pHYs, 3 pixels a module and a margin of one module.
// The path "-" is standard output; a file is made with mode 0600. 0 written; -1 on any
// failure (one message on standard error), with a partly written file removed. Never ends
// the process.
int write_png_file(const QRcode* qrcode, const char* path);

// The whole chain for the information window: payload (with the current time), cipher
// under qrDesKey, URL on webHost, symbol, PNG at `path`. 0 when the image was written;
// -1 when any step failed or a text would not fit (one line on standard error, which never
// holds the payload, URL or digest); no image is written then and a stale one is removed.
int generate_qrcode(const char* group, const char* user, const char* digest,
                    const char* qrDesKey, const char* webHost, const char* path);

// Removes the image at path when it is a regular file (a device or a fifo there is not an
// image of ours and stays). For the information window, whose image lives only as long as
// it shows it.
void remove_qr_image(const char* path);

#endif
