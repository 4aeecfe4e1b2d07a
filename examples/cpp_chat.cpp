// SPDX-License-Identifier: Apache-2.0
/*
 * cpp_chat: two clients, alice and bob, chat through the broker with the C++ layer.
 *
 *   cpp_chat [-setting value ...]
 *
 * Each client subscribes to its own inbox topic and publishes to the other's. Bob answers every
 * line from inside his update handler, which runs on a library thread. Settings, for example:
 *   -dispatch/connection/plugin/socket/hostname 127.0.0.1 -dispatch/connection/plugin/socket/port 7607
 * (or the environment variables of the same names).
 */
#include "quelvar.hpp"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

namespace {

quelvar::ConnectQos login(const std::string &user) {
    return quelvar::ConnectQos().user(user).password("secret");
}

quelvar::Key inbox(const std::string &user) {
    return quelvar::Key::oid("chat." + user);
}

std::mutex printMutex;

void say(const std::string &line) {
    std::lock_guard<std::mutex> lk(printMutex);
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char **argv) {
    const quelvar::Settings settings(argc, argv);
    const char *lines[] = {"Hi Bob!", "How is the weather?", "Bye!"};
    const int numLines = 3;

    std::mutex mutex;
    std::condition_variable answered;
    int answers = 0;  // guarded by mutex

    try {
        quelvar::Client alice(settings);
        quelvar::Client bob(settings);
        alice.onStateChange([](quelvar::State from, quelvar::State to, const quelvar::Error *cause) {
            say(std::string("[alice] ") + quelvar::toString(from) + " -> " + quelvar::toString(to) +
                (cause != nullptr ? " (" + cause->code() + ")" : ""));
        });

        alice.connect(login("alice"), [&](const quelvar::Update &u) {
            say("[alice] bob says: " + std::string(u.content()));
            {
                std::lock_guard<std::mutex> lk(mutex);
                ++answers;
            }
            answered.notify_all();
            return std::string();
        });
        bob.connect(login("bob"), [&bob](const quelvar::Update &u) {
            const std::string text(u.content());
            say("[bob]   alice says: " + text);
            bob.publish(inbox("alice"), "You said '" + text + "'");
            return std::string();
        });
        alice.subscribe(inbox("alice"), quelvar::SubscribeQos().initialUpdate(false));
        bob.subscribe(inbox("bob"), quelvar::SubscribeQos().initialUpdate(false));

        for (const char *line : lines) alice.publish(inbox("bob"), line);

        std::unique_lock<std::mutex> lk(mutex);
        if (!answered.wait_for(lk, std::chrono::seconds(10), [&] { return answers == numLines; })) {
            std::cerr << "Bob did not answer every line" << std::endl;
            return 1;
        }
        lk.unlock();
        alice.disconnect();
        bob.disconnect();
    } catch (const quelvar::Error &e) {
        std::cerr << "cpp_chat failed: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
