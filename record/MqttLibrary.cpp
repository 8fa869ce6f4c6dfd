/*
 * Turns a shared library found at run time into a table of function pointers. Library() fills one
 * process-wide table on first use, and Mosquitto() hands out a pointer to it or the stored reason
 * for failure. The certificate check builds on the same load: OpenSsl() first searches the client
 * library's handle, then tries libcrypto by name. Both loads run once under their own
 * std::call_once, so threads may race to be first, and a failure is remembered rather than tried
 * again.
 */
#include "MqttLibrary.h"

#include <QFile>
#include <QLibrary>

#include <mutex>

namespace polvek {

namespace {

// The table, the handle it came from and the outcome stay together; calls may be used only while
// ok is true.
struct Loaded {
    MosquittoCalls calls{};
    QLibrary library;
    QString error;
    bool ok = false;
};

// F is deduced from the table's member, so the cast follows that member's declaration. A missing
// symbol leaves a null pointer and adds its name to the list instead of stopping, so that one
// error can name them all.
template <typename F>
void Resolve(QLibrary &library, const char *name, F &f, QStringList &missing)
{
    f = reinterpret_cast<F>(library.resolve(name));
    if (!f)
        missing << QString::fromLatin1(name);
}

// After false the table may be untouched or partly filled, so callers must go by the result and
// not by single pointers. error may be null.
bool LoadInto(QLibrary &library, const QString &name, int version, MosquittoCalls *c, QString *error)
{
    // The version becomes part of the file name where the platform does that: "mosquitto" with 1
    // is libmosquitto.so.1 on Linux.
    library.setFileNameAndVersion(name, version);
    if (!library.load()) {
        if (error)
            *error = library.errorString();
        return false;
    }
    QStringList missing;
    Resolve(library, "mosquitto_lib_init", c->lib_init, missing);
    Resolve(library, "mosquitto_strerror", c->strerror, missing);
    Resolve(library, "mosquitto_connack_string", c->connack_string, missing);
    Resolve(library, "mosquitto_new", c->create, missing);
    Resolve(library, "mosquitto_destroy", c->destroy, missing);
    Resolve(library, "mosquitto_connect_callback_set", c->connect_callback_set, missing);
    Resolve(library, "mosquitto_disconnect_callback_set", c->disconnect_callback_set, missing);
    Resolve(library, "mosquitto_publish_callback_set", c->publish_callback_set, missing);
    Resolve(library, "mosquitto_log_callback_set", c->log_callback_set, missing);
    Resolve(library, "mosquitto_will_set", c->will_set, missing);
    Resolve(library, "mosquitto_username_pw_set", c->username_pw_set, missing);
    Resolve(library, "mosquitto_tls_set", c->tls_set, missing);
    Resolve(library, "mosquitto_connect_async", c->connect_async, missing);
    Resolve(library, "mosquitto_reconnect_async", c->reconnect_async, missing);
    Resolve(library, "mosquitto_disconnect", c->disconnect, missing);
    Resolve(library, "mosquitto_publish", c->publish, missing);
    Resolve(library, "mosquitto_socket", c->socket, missing);
    Resolve(library, "mosquitto_loop_read", c->loop_read, missing);
    Resolve(library, "mosquitto_loop_write", c->loop_write, missing);
    Resolve(library, "mosquitto_loop_misc", c->loop_misc, missing);
    Resolve(library, "mosquitto_want_write", c->want_write, missing);
    Resolve(library, "mosquitto_pub_topic_check", c->pub_topic_check, missing);
    // One missing call refuses the whole library, because callers use the pointers without testing
    // them for null.
    if (!missing.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1 lacks %2").arg(library.fileName(), missing.join(QStringLiteral(", ")));
        library.unload();
        return false;
    }
    return true;
}

// The first caller loads while others wait in call_once; afterwards the result no longer changes,
// so it can be read without a lock.
Loaded &Library()
{
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        // Never unloaded: a network thread still finishing at exit may use it.
        loaded.library.setLoadHints(QLibrary::PreventUnloadHint);
        // lib_init has to come before other library calls, and running it in here puts it ahead of
        // any pointer that Mosquitto() returns.
        loaded.ok = LoadInto(loaded.library, QStringLiteral("mosquitto"), 1, &loaded.calls, &loaded.error);
        if (loaded.ok)
            loaded.calls.lib_init();
    });
    return loaded;
}

// The few OpenSSL calls that read a PEM certificate.
struct OpenSslCalls {
    // OpenSSL's objects pass through as void pointers, so its headers are not needed. Nothing
    // checks these signatures against the library: they must be kept matching by hand.
    void *(*bioNewFile)(const char *, const char *) = nullptr;
    void *(*readX509)(void *, void **, int (*)(char *, int, int, void *), void *) = nullptr;
    void (*freeX509)(void *) = nullptr;
    int (*freeBio)(void *) = nullptr;
    void (*clearErrors)() = nullptr;
    bool ok() const { return bioNewFile && readX509 && freeX509 && freeBio && clearErrors; }
};

bool ResolveOpenSsl(QLibrary &library, OpenSslCalls *c)
{
    QStringList missing;
    Resolve(library, "BIO_new_file", c->bioNewFile, missing);
    Resolve(library, "PEM_read_bio_X509", c->readX509, missing);
    Resolve(library, "X509_free", c->freeX509, missing);
    Resolve(library, "BIO_free", c->freeBio, missing);
    Resolve(library, "ERR_clear_error", c->clearErrors, missing);
    return missing.isEmpty();
}

// Returns a complete table or nullptr. Calling Library() inside this call_once cannot deadlock,
// since the two use different flags and Library() never calls back here.
const OpenSslCalls *OpenSsl(QString *error)
{
    static OpenSslCalls calls;
    static QLibrary crypto;
    static QString why;
    static std::once_flag once;
    std::call_once(once, [] {
        Loaded &mosquitto = Library();
        if (!mosquitto.ok) {
            why = mosquitto.error;
            return;
        }
        // Where the system looks up a library's own dependencies from its
        // handle, the OpenSSL found is the very one the client library uses.
        if (ResolveOpenSsl(mosquitto.library, &calls))
            return;
        // Drops what a partial lookup found, so the table never mixes functions of two OpenSSL
        // copies.
        calls = {};
        crypto.setLoadHints(QLibrary::PreventUnloadHint);
#if defined(Q_OS_WIN)
        // Tried in order, version 3 before 1.1; the first that loads is kept.
        const QStringList names = {QStringLiteral("libcrypto-3-x64"), QStringLiteral("libcrypto-3"),
                                   QStringLiteral("libcrypto-1_1-x64"), QStringLiteral("libcrypto-1_1")};
        for (const QString &name : names) {
            crypto.setFileName(name);
            if (crypto.load())
                break;
        }
#else
        crypto.setFileNameAndVersion(QStringLiteral("crypto"), 3);
        if (!crypto.load()) {
            crypto.setFileNameAndVersion(QStringLiteral("crypto"), QStringLiteral("1.1"));
            crypto.load();
        }
#endif
        if (!crypto.isLoaded() || !ResolveOpenSsl(crypto, &calls)) {
            why = crypto.errorString();
            calls = {};
        }
    });
    // Tested outside call_once, so later callers also get the reason stored by the first attempt.
    if (!calls.ok()) {
        if (error)
            *error = why;
        return nullptr;
    }
    return &calls;
}

} // namespace

// The pointers outlive the local QLibrary, whose destructor does not unload. Unlike Library(),
// this does not call lib_init.
bool LoadMosquitto(const QString &name, int version, MosquittoCalls *calls, QString *error)
{
    QLibrary library;
    library.setLoadHints(QLibrary::PreventUnloadHint);
    return LoadInto(library, name, version, calls, error);
}

const MosquittoCalls *Mosquitto(QString *error)
{
    Loaded &loaded = Library();
    if (!loaded.ok) {
        if (error)
            *error = loaded.error;
        return nullptr;
    }
    return &loaded.calls;
}

// False covers both a file that cannot be opened and one without a PEM certificate; only a failure
// to load OpenSSL gives nullopt.
std::optional<bool> OpenSslReadsCertificate(const QString &path, QString *error)
{
    const OpenSslCalls *ssl = OpenSsl(error);
    if (!ssl)
        return std::nullopt;
    // Named as the client library is given it when it connects.
    void *bio = ssl->bioNewFile(QFile::encodeName(path).constData(), "r");
    bool found = false;
    if (bio) {
        // A certificate is never encrypted; no pass phrase is ever asked for.
        const auto noPassword = [](char *, int, int, void *) { return 0; };
        // The first certificate is enough; it is freed at once, as only its presence matters.
        if (void *x509 = ssl->readX509(bio, nullptr, noPassword, nullptr)) {
            found = true;
            ssl->freeX509(x509);
        }
        ssl->freeBio(bio);
    }
    // What went wrong here is not the client library's next error.
    ssl->clearErrors();
    return found;
}

} // namespace polvek
