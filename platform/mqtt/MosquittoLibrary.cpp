// libmosquitto is loaded when the first notification channel is made, once the
// service has handed out broker credentials, not while the application starts and
// shows its window. These are the library's entry points the client calls; each
// forwards to the loaded one.

#include <mosquitto.h>

#include "platform/bundle/LazyLibrary.h"

namespace {

// Defines the mosquitto_* functions under the C names and signatures of mosquitto.h, so the client
// calls them as if the library were linked directly. Inside a body the macro supplies `real`,
// which receives the arguments unchanged and whose result goes straight back. No client state is
// kept here, so errors and the order of calls stay libmosquitto's own: library init first, then a
// new client, its options and callbacks, connect, loop and finally destroy.
constexpr char kLibrary[] = "libmosquitto.so.1";

}  // namespace

// Fixes the library so that an entry states only its symbol. The name must be that of the
// enclosing function, since it selects what `real` refers to.
#define ZELK_MOSQUITTO_ENTRY(name) ZELK_LAZY_ENTRY(kLibrary, name)

extern "C" {

int mosquitto_lib_init() {
    ZELK_MOSQUITTO_ENTRY(mosquitto_lib_init);
    return real();
}

// `object` comes back as the `void*` argument of the callbacks, so it has to stay valid for as
// long as they can run.
mosquitto* mosquitto_new(const char* id, bool cleanSession, void* object) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_new);
    return real(id, cleanSession, object);
}

void mosquitto_destroy(mosquitto* mosq) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_destroy);
    real(mosq);
}

// libmosquitto must be told of threads when the application runs `mosquitto_loop` on a thread it
// made itself.
int mosquitto_threaded_set(mosquitto* mosq, bool threaded) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_threaded_set);
    return real(mosq, threaded);
}

int mosquitto_int_option(mosquitto* mosq, mosq_opt_t option, int value) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_int_option);
    return real(mosq, option, value);
}

int mosquitto_void_option(mosquitto* mosq, mosq_opt_t option, void* value) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_void_option);
    return real(mosq, option, value);
}

void mosquitto_connect_callback_set(mosquitto* mosq, void (*onConnect)(mosquitto*, void*, int)) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_connect_callback_set);
    real(mosq, onConnect);
}

void mosquitto_publish_callback_set(mosquitto* mosq, void (*onPublish)(mosquitto*, void*, int)) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_publish_callback_set);
    real(mosq, onPublish);
}

void mosquitto_message_callback_set(mosquitto* mosq, void (*onMessage)(mosquitto*, void*, const mosquitto_message*)) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_message_callback_set);
    real(mosq, onMessage);
}

void mosquitto_subscribe_callback_set(mosquitto* mosq, void (*onSubscribe)(mosquitto*, void*, int, int, const int*)) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_subscribe_callback_set);
    real(mosq, onSubscribe);
}

void mosquitto_unsubscribe_callback_set(mosquitto* mosq, void (*onUnsubscribe)(mosquitto*, void*, int)) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_unsubscribe_callback_set);
    real(mosq, onUnsubscribe);
}

int mosquitto_username_pw_set(mosquitto* mosq, const char* username, const char* password) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_username_pw_set);
    return real(mosq, username, password);
}

int mosquitto_connect(mosquitto* mosq, const char* host, int port, int keepAlive) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_connect);
    return real(mosq, host, port, keepAlive);
}

int mosquitto_disconnect(mosquitto* mosq) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_disconnect);
    return real(mosq);
}

int mosquitto_loop(mosquitto* mosq, int timeout, int maxPackets) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_loop);
    return real(mosq, timeout, maxPackets);
}

// The text belongs to the library, so callers must not free it.
const char* mosquitto_strerror(int code) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_strerror);
    return real(code);
}

// One `qos` covers all `count` topics, so topics wanted at different levels need separate calls.
// `properties` matter to MQTT 5 only.
int mosquitto_subscribe_multiple(mosquitto* mosq, int* mid, int count, char* const* const topics, int qos, int options,
                                 const mosquitto_property* properties) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_subscribe_multiple);
    return real(mosq, mid, count, topics, qos, options, properties);
}

int mosquitto_unsubscribe(mosquitto* mosq, int* mid, const char* topic) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_unsubscribe);
    return real(mosq, mid, topic);
}

// `length` is an int, so a caller holding a `size_t` has to check its range before converting.
int mosquitto_publish(mosquitto* mosq, int* mid, const char* topic, int length, const void* payload, int qos,
                      bool retain) {
    ZELK_MOSQUITTO_ENTRY(mosquitto_publish);
    return real(mosq, mid, topic, length, payload, qos, retain);
}

}  // extern "C"
