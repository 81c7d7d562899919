// The DES string cipher of the QR login payload: single DES in ECB mode under a text key,
// PKCS #5 padding, lower-case hexadecimal text. Its own implementation of the standard,
// kept apart from the OpenSSL DES of the per-peer sessions; the phone that reads the QR
// code deciphers these exact bytes. No state is kept between calls.
#ifndef DES_H
#define DES_H

#define ENCRYPTION_MODE 1
#define DECRYPTION_MODE 0

// The default of the QR_DES_KEY setting, the key of the QR payload and of the self-test.
extern const char kDefaultQrDesKey[];

// One entry of the key schedule: the sub-key (48 bits used) and the two 28-bit halves.
typedef struct {
    unsigned char k[8];
    unsigned char c[4];
    unsigned char d[4];
} key_set;

// Entries of a schedule: the permuted key, then the 16 round keys.
const int kDesKeySets = 17;

// Enciphers (mode 1) or deciphers (any other mode) `len` bytes of `in` into at most
// `outCap` bytes of `out`; returns the bytes written. The first 8 bytes of `key` are the
// key; a shorter key (or null) is taken as if filled up with zero bytes. Encrypting pads
// the last block (PKCS #5; a whole number of blocks, and the empty input, get a block of
// eight 8s). Decrypting drops the padding its last byte names: a last byte of 8 or more
// drops the whole block, 0 keeps it all. Too small a capacity shortens the result at the
// last block that fitted; there is no error result.
int my_des(unsigned short mode, const char* key, const unsigned char* in, int len,
           unsigned char* out, int outCap);

// my_des encrypting into a 2048-byte scratch area, then bin_to_str into `out`, which holds
// outCap + 1 bytes: returns the text length; the text is NUL-terminated.
int encrypt_to_str(const char* key, const unsigned char* in, int len, char* out, int outCap);
// str_to_bin of the `len` hex digits into a 2048-byte scratch area, then my_des
// decrypting into `out`, which holds outCap + 1 bytes: returns the plaintext length and
// puts a NUL after it.
int decrypt_from_str(const char* key, const char* hex, int len, unsigned char* out, int outCap);

// Two lower-case hex digits for each of the first min(len, outCap / 2) bytes; `out` holds
// outCap + 1 bytes and is NUL-terminated after at least one pair. Returns the digits.
int bin_to_str(const unsigned char* in, int len, char* out, int outCap);
// One byte for each of the first min(len / 2, outCap) digit pairs (an odd last digit is
// ignored; a pair that is not hex gives 0). Returns the bytes written.
int str_to_bin(const char* hex, int len, unsigned char* out, int outCap);

// The key schedule of the 8-byte key into kDesKeySets entries.
void generate_sub_keys(const unsigned char* main_key, key_set* key_sets);
// One 8-byte block: mode 1 applies the round keys 1 to 16, mode 0 from 16 down to 1.
void process_message(const unsigned char* message_piece, unsigned char* processed_piece,
                     const key_set* key_sets, int mode);
// Fills 8 bytes with rand() % 255. The application never uses it: the QR key is a setting.
void generate_key(unsigned char* key);

// Debug printers on standard output.
void print_char_as_binary(char input);
void print_key_set(key_set set);
// Prints nothing; returns 0.
int print_binray(const unsigned char* p, int n);

// Self-test: deciphers a built-in ciphertext under the default QR key and prints
// "de txt=%s len=%d". Returns the plaintext length.
int test(int, void*);

#endif
