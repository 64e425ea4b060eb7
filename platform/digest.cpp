// SHA-256 from libcrypto's static archive: its low-level routines only.
// The EVP interface would pull in the provider machinery and slow every
// start-up; these keep OpenSSL's assembly for the processor at hand.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform.h"

#include <openssl/sha.h>

namespace platform {

static_assert(sizeof(SHA256_CTX) <= sizeof(CC_SHA256_CTX::opaque));
static_assert(alignof(SHA256_CTX) <= alignof(CC_SHA256_CTX));
static_assert(SHA256_DIGEST_LENGTH == CC_SHA256_DIGEST_LENGTH);

static SHA256_CTX *context(CC_SHA256_CTX *ctx)
{
    return reinterpret_cast<SHA256_CTX *>(ctx->opaque);
}

int CC_SHA256_Init(CC_SHA256_CTX *ctx)
{
    return SHA256_Init(context(ctx));
}

int CC_SHA256_Update(CC_SHA256_CTX *ctx, const void *data, CC_LONG length)
{
    return SHA256_Update(context(ctx), data, length);
}

int CC_SHA256_Final(unsigned char *digest, CC_SHA256_CTX *ctx)
{
    return SHA256_Final(digest, context(ctx));
}

} // namespace platform
