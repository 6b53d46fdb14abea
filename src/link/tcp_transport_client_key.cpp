// The client certificate and its private key, with the password loop: a cached password first,
// then at most three asked of the main thread.
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>
#include <wx/log.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/app_events.h"
#include "foundation/translation.h"
#include "foundation/utf8_text.h"
#include "link/ssl_password.h"
#include "link/tcp_transport.h"
#include "link/tls_session.h"

namespace kt {

namespace {

// Parse attempts before giving up on a password error. Failures 1 to 3 each ask for a new
// password, and the fourth failure ends the loop: one try with the cached password or none, then
// at most three asked ones.
constexpr int kKeyParseAttempts = 4;

}  // namespace

// Returns an empty string on success, or the error text. The certificate is parsed once, before
// any password is involved, and a negative result returns before the key is touched.
wxString TCPTransport::loadClientCertificate(const std::string& file) {
    const wxString path = decodeUtf8OrLatin1(file.data(), file.size());
    int result = mbedtls_x509_crt_parse_file(&tls_->clientCertificate(), file.c_str());
    if (result < 0) {
        return tlsError("Error -0x%04x loading client certificate when connecting to %s:%d, %s",
                        result);
    }

    // An all-zero buffer means no password, and the parse is then given nullptr.
    char password[64] = {};
    std::string cached;
    // A cached password of 64 bytes or more does not fit with its terminator and is ignored, so
    // the first try goes without one.
    if (lookupCachedSslPassword(path, cached) && cached.size() < sizeof password) {
        std::memcpy(password, cached.data(), cached.size());
    }
    mbedtls_platform_zeroize(&cached[0], cached.size());

    wxString error;
    for (int failures = 0;;) {
        mbedtls_pk_context& key = tls_->clientKey();
        // Freed and reinitialised each round, so a failed parse leaves nothing in the key context
        // for the next attempt.
        mbedtls_pk_free(&key);
        mbedtls_pk_init(&key);
        result =
            mbedtls_pk_parse_keyfile(&key, file.c_str(), password[0] != '\0' ? password : nullptr);
        if (result == 0) {
            if (password[0] != '\0') {
                // Only a password that worked is cached, under the decoded path.
                storeCachedSslPassword(path, password);
            }
            // configure() installs the certificate and key only once this flag is set.
            tls_->presentClientCertificate();
            break;
        }
        ++failures;
        if (result == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
            logSetupLine(wxLOG_Message,
                         wxString::Format("Invalid password for Client Certificate %s", path));
            if (failures == kKeyParseAttempts) {
                error =
                    wxString::Format("Error: Password incorrect for client certificate %s", path);
                break;
            }
        } else if (result == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            logSetupLine(wxLOG_Message,
                         wxString::Format("Password is required for Client Certificate %s", path));
            if (failures == kKeyParseAttempts) {
                error = wxString::Format(
                    "Error, password required for certificate %s, but none provided", path);
                break;
            }
        } else {
            // Any other key error stops at once, without asking for a password.
            char text[255] = {};
            mbedtls_strerror(result, text, sizeof text);
            error = wxString::Format(
                "Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                std::abs(result), path, getHost(), getPort(), text);
            break;
        }
        // An answer that was cancelled, empty or too long leaves the buffer zeroed. The next round
        // then parses without a password and counts as another failure.
        askKeyPassword(password);
    }
    // The password is wiped on every way out of the loop.
    mbedtls_platform_zeroize(password, sizeof password);
    return error;
}

// Blocks until the main thread answers the posted event. It returns with the buffer zeroed when
// the transport is closing, the event cannot be posted, or no answer comes.
void TCPTransport::askKeyPassword(char (&buffer)[64]) {
    mbedtls_platform_zeroize(buffer, sizeof buffer);
    auto exchange = std::make_shared<PasswordExchange>();
    {
        std::lock_guard<std::mutex> lock(passwordMutex_);
        // The closing check and the registration share one lock, so no exchange is registered
        // after closing_ is seen set.
        if (closing_) {
            return;
        }
        pendingPassword_ = exchange;
    }
    sslPasswordExchanges().add(exchange);

    GetPasswordPayload payload;
    payload.prompt = translateString("GET_SSL_PASSWORD");
    payload.exchange = exchange;
    wxString answer;
    const bool answered = postAppEvent(ID_GET_SSL_PASSWORD, payload) && exchange->wait(answer);

    // Unregistered on every path after the wait, answered or not.
    sslPasswordExchanges().remove(exchange);
    {
        std::lock_guard<std::mutex> lock(passwordMutex_);
        pendingPassword_.reset();
    }
    if (!answered) {
        return;
    }
    wxCharBuffer text = answer.mb_str(*wxConvCurrent);
    const size_t length = text.data() != nullptr ? std::strlen(text.data()) : 0;
    // The answer must fit with its terminator, which is copied too (length + 1). A 63-byte answer
    // fits; a 64-byte one is dropped.
    if (length > 0 && length < sizeof buffer) {
        std::memcpy(buffer, text.data(), length + 1);
    }
    if (text.data() != nullptr) {
        // The converted copy of the answer is wiped as well.
        mbedtls_platform_zeroize(text.data(), length);
    }
}

}  // namespace kt
