#pragma once

#include <QString>

#include <mosquitto.h>

#include <optional>

namespace polvek {

// libmosquitto, and the OpenSSL it brings, are loaded when MQTT is first used,
// not when the program starts: a window that never publishes does not carry
// them (about 1.8 MB of its resident memory). The calls Polvek makes are
// looked up once; the library stays loaded until the program ends, since a
// network thread still finishing at exit may use it.
struct MosquittoCalls {
    decltype(&::mosquitto_lib_init) lib_init;
    decltype(&::mosquitto_strerror) strerror;
    decltype(&::mosquitto_connack_string) connack_string;
    decltype(&::mosquitto_new) create;
    decltype(&::mosquitto_destroy) destroy;
    decltype(&::mosquitto_connect_callback_set) connect_callback_set;
    decltype(&::mosquitto_disconnect_callback_set) disconnect_callback_set;
    decltype(&::mosquitto_publish_callback_set) publish_callback_set;
    decltype(&::mosquitto_log_callback_set) log_callback_set;
    decltype(&::mosquitto_will_set) will_set;
    decltype(&::mosquitto_username_pw_set) username_pw_set;
    decltype(&::mosquitto_tls_set) tls_set;
    decltype(&::mosquitto_connect_async) connect_async;
    decltype(&::mosquitto_reconnect_async) reconnect_async;
    decltype(&::mosquitto_disconnect) disconnect;
    decltype(&::mosquitto_publish) publish;
    decltype(&::mosquitto_socket) socket;
    decltype(&::mosquitto_loop_read) loop_read;
    decltype(&::mosquitto_loop_write) loop_write;
    decltype(&::mosquitto_loop_misc) loop_misc;
    decltype(&::mosquitto_want_write) want_write;
    decltype(&::mosquitto_pub_topic_check) pub_topic_check;
};

// The client library's calls, initialised; nullptr when it cannot be loaded,
// with *error saying why in the system's words (the file name included).
const MosquittoCalls *Mosquitto(QString *error = nullptr);

// Loads the library named (as QLibrary takes it: "mosquitto" finds
// libmosquitto.so.1 here, mosquitto.dll on Windows) and looks up the calls.
// For a test of a library that is missing; the program uses Mosquitto().
bool LoadMosquitto(const QString &name, int version, MosquittoCalls *calls, QString *error);

// Whether the file holds a PEM certificate, read by the OpenSSL the client
// library uses, as it will read the file when it connects; nullopt, with
// *error, when that OpenSSL cannot be loaded.
std::optional<bool> OpenSslReadsCertificate(const QString &path, QString *error = nullptr);

} // namespace polvek
