// Whether this build runs under AddressSanitizer or ThreadSanitizer, for the few tests that cannot
// (an address-space cap, an allocation beyond the sanitizer's limit) or that run fewer cases there.
// clang names no sanitizer in a predefined macro; __has_feature tells.
#pragma once

// DARSK_THREAD_SANITIZED: ThreadSanitizer's runtime defines operator new itself, so a test cannot
// replace it there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DARSK_SANITIZED 1
#endif
#if __has_feature(thread_sanitizer)
#define DARSK_THREAD_SANITIZED 1
#endif
#endif
#if !defined(DARSK_SANITIZED) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
#define DARSK_SANITIZED 1
#endif
#if !defined(DARSK_THREAD_SANITIZED) && defined(__SANITIZE_THREAD__)
#define DARSK_THREAD_SANITIZED 1
#endif
