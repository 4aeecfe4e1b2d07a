// SPDX-License-Identifier: Apache-2.0
// Topics, subscriptions and the updates and pings the stand-in broker sends.
#include <algorithm>
#include <cstring>

#include "BrokerImpl.h"
#include "Xml.h"

namespace qvbroker {

namespace {

// The key/QoS payload: exactly "QoS 0x00 key 0x00".
bool splitKeyQos(std::string_view payload, std::string &qos, std::string &key) {
    // The closing zero byte has to be one of the two counted, so a payload without a final
    // terminator, or with a zero byte inside the QoS or key, is refused. Both parts may still be
    // empty.
    if (payload.empty() || payload.back() != '\0' || std::count(payload.begin(), payload.end(), '\0') != 2)
        return false;
    size_t zero = payload.find('\0');
    qos.assign(payload.substr(0, zero));
    // The 2 stands for the separator and the terminator. For a payload of "ab", 0x00, "cde", 0x00,
    // size is 7 and zero is 2, so this takes 3 bytes from offset 3: "cde".
    key.assign(payload.substr(zero + 1, payload.size() - zero - 2));
    return true;
}

std::string returnQosWithKey(const std::string &oid, uint64_t timestamp) {
    return "<qos><state id='OK'/><key oid='" + xmlEscape(oid) + "'/><rcvTimestamp nanos='" +
           std::to_string(timestamp) + "'/></qos>";
}

// returnQosWithKey as a unit of a QoS array, appended without temporaries: publishers stream these.
// The head depends on the oid alone, so a publisher's stream reuses it.
void appendReturnQosHead(std::string &out, const std::string &oid) {
    // The text stops inside the open nanos attribute, so appendReturnQosTail has to follow
    // directly. Together they must keep the same markup as returnQosWithKey.
    out += "<qos><state id='OK'/><key oid='";
    appendXmlEscaped(out, oid);
    out += "'/><rcvTimestamp nanos='";
}

void appendReturnQosTail(std::string &out, uint64_t timestamp) {
    appendDecimalNear(out, timestamp);
    out += "'/></qos>";
    // The explicit length is needed because append would otherwise stop at the first zero byte.
    // The literal is split because "\00" in one piece would be read as a single octal escape,
    // losing the digit 0. The four bytes end the QoS, end the empty key, and give the length "0"
    // with its own terminator.
    out.append(
        "\0\0"
        "0\0",
        4);  // empty key, content length 0
}

std::string subscribeQos(const std::string &id) {
    return "<qos><state id='OK'/><subscribe id='" + xmlEscape(id) + "'/></qos>";
}

// Used for the messages doGet returns. The sender is plain text and gets escaped, while
// clientProperties goes in unchanged and so must already be markup.
std::string messageQos(const TopicMessage &m) {
    return "<qos><state id='OK'/><sender>" + xmlEscape(*m.sender) + "</sender><rcvTimestamp nanos='" +
           std::to_string(m.timestamp) + "'/>" + m.clientProperties + "</qos>";
}

constexpr size_t kCorkLimit = 256 * 1024;  // bytes held for one channel before they are written
constexpr size_t kSpareBuffers = 4;        // written batch buffers a reader keeps for reuse

// Reads the key/QoS payload and the key; on failure `bad` holds the exception answer.
bool readKeyed(const InFrame &f, std::string &qos, KeyInfo &ki, std::optional<Answer> &bad) {
    std::string key, error;
    if (!splitKeyQos(f.payload(), qos, key)) {
        bad = exceptionAnswer(kIllegalArgument, "Invalid " + std::string(f.method()) +
                                                    " payload: expected QoS, 0x00, key, 0x00");
        return false;
    }
    if (!parseKey(key, ki, error)) {
        bad = exceptionAnswer(kIllegalArgument, "Invalid key: " + error);
        return false;
    }
    // Only queryOther is refused here. A //key query and a key with an empty oid both pass, and
    // each caller decides whether it accepts them.
    if (ki.queryOther) {
        bad = exceptionAnswer(kIllegalArgument, "Only the XPATH query //key is supported");
        return false;
    }
    return true;
}

}  // namespace

// Null means that this thread does not batch its writes: corkEntry then returns null and
// sendUpdate writes each frame at once. The initial-exec model reads the variable at a fixed
// offset from the thread pointer, without a lookup call, which requires the module's thread
// storage to be set up at program start.
thread_local UpdateCork *tlsCork __attribute__((tls_model("initial-exec"))) = nullptr;

// All units are parsed and checked, and armed faults are looked up, before the first message is
// stored. A bad key in the third unit therefore leaves the first two unpublished as well.
Answer Broker::Impl::doPublish(const std::shared_ptr<Conn> &conn, const FrameRef &frame,
                               const std::shared_ptr<const std::string> &sender, bool oneway) {
    SessionRecord *rec = conn->record.get();
    UpdateCork *cork = tlsCork;
    // A thread without a cork falls back on the one shared udpPublish. Nothing here locks it, so
    // two such threads must not publish at the same time.
    PublishScratch &scratch = cork != nullptr ? cork->publish : udpPublish;
    std::vector<UnitView> &units = scratch.units;
    std::vector<KeyInfo> &keys = scratch.keys;
    std::string error;
    if (!parseUnitViews(frame->payload(), units, &error))
        return exceptionAnswer(kIllegalArgument, "Invalid message units: " + error);
    // These outlive the call, so a publisher that repeats one key has it parsed once, across units
    // and across frames. An empty lastKeyXml means nothing is remembered yet.
    std::string &lastKeyXml = scratch.lastKeyXml, &lastAnswerHead = scratch.lastAnswerHead;
    KeyInfo &lastKey = scratch.lastKey;
    keys.resize(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        if (!lastKeyXml.empty() && units[i].key == lastKeyXml) {
            // The keys vector is reused as well, so the slot may hold an older key. The three
            // fields this method reads are overwritten, including the query flags, so a repeated
            // query key is refused again.
            keys[i].oid.assign(lastKey.oid);
            keys[i].queryAll = lastKey.queryAll;
            keys[i].queryOther = lastKey.queryOther;
        } else {
            if (!parseKey(units[i].key, keys[i], error))
                return exceptionAnswer(kIllegalArgument, "Invalid key: " + error);
            // Reached only after a successful parse, so a malformed key never replaces the
            // remembered one.
            lastKeyXml.assign(units[i].key.data(), units[i].key.size());
            lastKey = keys[i];
            lastAnswerHead.clear();
            // With no oid in the key the head stays empty, since the name is generated later and
            // differs for each message.
            if (!lastKey.oid.empty()) appendReturnQosHead(lastAnswerHead, lastKey.oid);
        }
        if (keys[i].queryAll || keys[i].queryOther)
            return exceptionAnswer(kIllegalArgument, "publish needs a key with an oid, not a query");
    }
    // Skipped entirely while no faults are armed. Units without an oid cannot match one, as their
    // generated names do not exist yet.
    for (size_t i = 0; i < units.size() && faultsArmed; ++i) {
        if (keys[i].oid.empty()) continue;
        if (auto fail = takeFail(failOids, keys[i].oid)) {
            bump(Counter::FaultsApplied, rec);
            return exceptionAnswer(fail->first, fail->second);
        }
    }
    std::string &answer = scratch.answer;  // the QoS array, one return QoS unit per message
    answer.clear();
    if (!oneway) answer.reserve(units.size() * 128);
    std::vector<PendingUpdate> targets;
    TopicMessage *messages = frame->messages(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        std::string &oid = keys[i].oid;
        TopicMessage *msg = &messages[i];
        msg->key = units[i].key;
        msg->content = units[i].content;
        msg->clientProperties = clientPropertiesOf(units[i].qos);
        msg->sender = sender;
        msg->timestamp = nextTimestamp(cork != nullptr ? cork->readTime : 0);
        // Receivers are collected under stateMutex and served after it is released, because
        // sendUpdate takes the same mutex and would deadlock if called inside the block.
        targets.clear();
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (oid.empty()) oid = "__auto_oid_" + std::to_string(++nextAutoOid);
            // The topic entry and subscriber list found last time are reused while the oid and
            // topicsEpoch are unchanged. Subscribing, unsubscribing and erasing raise the epoch,
            // and any new code that removes topics or alters subscriptions must do so too, or a
            // stale iterator or pointer would be used here. "No subscribers" is remembered as null
            // in the same way.
            if (!scratch.topicCached || scratch.topicsEpoch != topicsEpoch || scratch.topicOid != oid) {
                scratch.topic = topics.try_emplace(oid).first;
                auto subs = subscriptions.find(oid);
                scratch.topicSubscribers = subs != subscriptions.end() ? &subs->second : nullptr;
                scratch.topicOid = oid;
                scratch.topicsEpoch = topicsEpoch;
                scratch.topicCached = true;
            }
            // Replaces the topic's previous message; only the latest one is kept for doGet and for
            // initial updates. The reference takes the frame along, since the message sits in the
            // array the frame supplied.
            scratch.topic->second = MessageRef(frame, msg);
            if (scratch.topicSubscribers != nullptr) {
                for (const Subscription &s : *scratch.topicSubscribers) {
                    // The subscription does not keep its session alive, so one whose connection is
                    // gone is passed over.
                    if (auto session = s.session.lock())
                        targets.push_back({session, s.id, s.oneway, MessageRef(frame, msg)});
                }
            }
        }
        tally(Counter::Publishes, rec);
        for (const PendingUpdate &u : targets) sendUpdate(u);
        if (oneway) continue;
        // lastKey is the key parsed last in the whole batch. For units with oids A, B, B it holds
        // B, so the first unit builds its own head and the other two copy the prepared one.
        if (!lastAnswerHead.empty() && oid == lastKey.oid)
            answer += lastAnswerHead;
        else
            appendReturnQosHead(answer, oid);
        appendReturnQosTail(answer, msg->timestamp);
    }
    if (oneway) {
        tally(Counter::PublishOneways, rec);
        return noAnswer();
    }
    // A QoS array answers both publish (read up to the first zero byte) and publishArr.
    if (cork != nullptr && cork->answerInPlace && answerDelayMs == 0 && !conn->holding) {
        // What deliver does with an answer no fault can touch, without handing the payload over.
        UpdateCork::Entry *entry = corkEntry(conn);
        // Updates this publish queued for the same connection are already in the buffer, so they
        // go out ahead of the answer. scratch.answer keeps its memory for the next publish.
        appendFrame(entry->bytes, 'R', frame->requestId(), frame->method(), frame->sessionId(), answer.data(),
                    answer.size());
        ++entry->answers;
        corkFlushIfFull(*entry);
        return noAnswer();
    }
    // The scratch string is given away here; the clear() in the next publish brings it back to a
    // known state.
    return responseAnswer(std::move(answer));
}

Answer Broker::Impl::doSubscribe(const std::shared_ptr<Conn> &conn, const InFrame &f) {
    SessionRecord *rec = conn->record.get();
    std::string qos, error;
    KeyInfo ki;
    std::optional<Answer> bad;
    if (!readKeyed(f, qos, ki, bad)) return std::move(*bad);
    if (ki.queryAll) return exceptionAnswer(kIllegalArgument, "subscribe supports exact oids only");
    if (ki.oid.empty()) return exceptionAnswer(kIllegalArgument, "subscribe needs a key oid");
    // Checked before the subscribe QoS is parsed, so an armed fault is used up even when that QoS
    // is invalid.
    if (auto fail = takeFail(failOids, ki.oid)) {
        bump(Counter::FaultsApplied, rec);
        return exceptionAnswer(fail->first, fail->second);
    }
    SubscribeOptions so;
    if (!parseSubscribeQos(qos, so, error))
        return exceptionAnswer(kIllegalArgument, "Invalid subscribe QoS: " + error);
    std::string id;
    MessageRef current;
    {
        // Registering and reading the current message happen under one lock, the same one
        // doPublish stores under. A concurrent publish is thus either seen here as the current
        // message or finds the new subscription, but never both or neither.
        std::lock_guard<std::mutex> lock(stateMutex);
        id = kSubIdPrefix + std::to_string(++nextSubscriptionId);
        subscriptions[ki.oid].push_back({id, conn, so.updateOneway});
        ++topicsEpoch;
        subscriptionOid[id] = ki.oid;
        auto it = topics.find(ki.oid);
        if (it != topics.end()) current = it->second;
    }
    bump(Counter::Subscribes, rec);
    Answer a = responseAnswer(subscribeQos(id));
    // Handed over with the answer rather than sent from here, because the client learns the
    // subscription id only from that answer.
    if (current && so.initialUpdate) a.after.push_back({conn, id, so.updateOneway, current});
    return a;
}

Answer Broker::Impl::doUnSubscribe(const std::shared_ptr<Conn> &conn, const InFrame &f) {
    SessionRecord *rec = conn->record.get();
    std::string qos;
    KeyInfo ki;
    std::optional<Answer> bad;
    if (!readKeyed(f, qos, ki, bad)) return std::move(*bad);
    if (ki.queryAll)
        return exceptionAnswer(kIllegalArgument, "unSubscribe needs a subscription id or an oid");
    if (auto fail = takeFail(failOids, ki.oid)) {
        bump(Counter::FaultsApplied, rec);
        return exceptionAnswer(fail->first, fail->second);
    }
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        bool byId = ki.oid.compare(0, std::strlen(kSubIdPrefix), kSubIdPrefix) == 0;
        std::string oid = ki.oid;
        if (byId) {
            auto it = subscriptionOid.find(ki.oid);
            // An unknown id becomes an empty oid. doSubscribe refuses empty oids, so nothing is
            // found and the client gets an empty array, not an exception.
            oid = it != subscriptionOid.end() ? it->second : std::string();
        }
        auto it = subscriptions.find(oid);
        if (it != subscriptions.end()) {
            auto &subs = it->second;
            for (auto s = subs.begin(); s != subs.end();) {
                bool mine = s->session.lock() == conn;
                // A connection can remove only its own subscriptions. An id removes that single
                // one, while an oid removes all that this connection holds on the topic.
                if (mine && (!byId || s->id == ki.oid)) {
                    removed.push_back(s->id);
                    subscriptionOid.erase(s->id);
                    s = subs.erase(s);
                } else {
                    ++s;
                }
            }
            // The list itself may disappear here while a publisher's scratch still points to it,
            // which is why the epoch must change before the lock is released.
            if (subs.empty()) subscriptions.erase(it);
            ++topicsEpoch;
        }
    }
    bump(Counter::UnSubscribes, rec);
    std::vector<std::string> qosList;
    for (const std::string &id : removed) qosList.push_back(subscribeQos(id));
    return responseAnswer(encodeQosArray(qosList));
}

Answer Broker::Impl::doErase(const InFrame &f) {
    std::string qos;
    KeyInfo ki;
    std::optional<Answer> bad;
    if (!readKeyed(f, qos, ki, bad)) return std::move(*bad);
    if (!ki.queryAll && ki.oid.empty()) return exceptionAnswer(kIllegalArgument, "erase needs a key oid");
    if (!ki.queryAll) {
        if (auto fail = takeFail(failOids, ki.oid)) {
            bump(Counter::FaultsApplied);
            return exceptionAnswer(fail->first, fail->second);
        }
    }
    std::vector<std::string> qosList;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // A //key query erases every topic and skips the fault lookup. Subscriptions stay in place
        // in both cases, so subscribers get updates again once the oid is republished. Erasing an
        // unknown oid yields an empty array.
        if (ki.queryAll) {
            for (auto &t : topics) qosList.push_back(returnQosWithKey(t.first, nextTimestamp()));
            topics.clear();
            ++topicsEpoch;
        } else if (topics.erase(ki.oid) > 0) {
            ++topicsEpoch;
            qosList.push_back(returnQosWithKey(ki.oid, nextTimestamp()));
        }
    }
    bump(Counter::Erases);
    return responseAnswer(encodeQosArray(qosList));
}

Answer Broker::Impl::doGet(const InFrame &f) {
    std::string qos;
    KeyInfo ki;
    std::optional<Answer> bad;
    if (!readKeyed(f, qos, ki, bad)) return std::move(*bad);
    if (!ki.queryAll && ki.oid.empty()) return exceptionAnswer(kIllegalArgument, "get needs a key oid");
    if (!ki.queryAll) {
        if (auto fail = takeFail(failOids, ki.oid)) {
            bump(Counter::FaultsApplied);
            return exceptionAnswer(fail->first, fail->second);
        }
    }
    // Only references are gathered under the lock; the payload is built afterwards. A publish in
    // between replaces the topic's entry but not the messages held here. An unknown oid gives an
    // empty payload.
    std::vector<MessageRef> found;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (ki.queryAll) {
            for (auto &t : topics) found.push_back(t.second);
        } else {
            auto it = topics.find(ki.oid);
            if (it != topics.end()) found.push_back(it->second);
        }
    }
    bump(Counter::Gets);
    std::string payload;
    for (auto &m : found) appendUnit(payload, messageQos(*m), m->key, m->content);
    return responseAnswer(std::move(payload));
}

void Broker::Impl::sendUpdate(const PendingUpdate &u) {
    std::shared_ptr<Conn> channel;
    std::string callbackSessionId;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The update is dropped, not kept for later, when the session is not logged in or not
        // visible.
        if (!u.session->loggedIn || !u.session->visible) return;
        // A separate callback connection is preferred; without one, updates travel over the
        // client's own connection. Request ids are counted on whichever connection carries the
        // frame.
        channel = u.session->callbackLink ? u.session->callbackLink : u.session;
        callbackSessionId = u.session->callbackSessionId;
    }
    const TopicMessage &m = *u.message;
    std::string qos;
    qos.reserve(200 + m.sender->size() + m.clientProperties.size());
    qos += "<qos><state id='OK'/><sender>";
    appendXmlEscaped(qos, *m.sender);
    qos += "</sender><subscriptionId>";
    qos += u.subscriptionId;
    qos += "</subscriptionId><rcvTimestamp nanos='";
    qos += std::to_string(m.timestamp);
    qos += "'/><queue index='0' size='1'/>";
    qos += m.clientProperties;
    qos += "</qos>";
    std::string unit;
    appendUnit(unit, qos, m.key, m.content);
    std::string frame = encodeFrame('I', std::to_string(++channel->nextRequestId),
                                    u.oneway ? "updateOneway" : "update", callbackSessionId, unit);
    // With a cork the frame is only queued, and it is counted when the batch is written. False
    // means there is no cork, so the frame is written now.
    if (corkAppend(channel, frame, false)) return;
    if (writeFrame(*channel, frame)) bump(Counter::UpdatesSent, u.session->record.get());
}

// Returns null without a cork. Otherwise the pointer refers into cork->entries, so use it before
// another entry is added or flushCork clears the list.
UpdateCork::Entry *Broker::Impl::corkEntry(const std::shared_ptr<Conn> &channel) {
    UpdateCork *cork = tlsCork;
    if (cork == nullptr) return nullptr;
    for (UpdateCork::Entry &e : cork->entries)
        if (e.channel == channel) return &e;
    std::string bytes;
    if (!cork->spare.empty()) {
        // Swapping in a spare buffer reuses the memory it has already grown.
        bytes.swap(cork->spare.back());
        cork->spare.pop_back();
    }
    cork->entries.push_back({channel, std::move(bytes), 0, 0});
    return &cork->entries.back();
}

void Broker::Impl::corkFlushIfFull(UpdateCork::Entry &entry) {
    // Tested after a frame has been appended, so a batch can exceed the limit by up to its last
    // frame; frames are never split between batches.
    if (entry.bytes.size() < kCorkLimit) return;
    if (writeFrame(*entry.channel, entry.bytes)) {
        bump(Counter::UpdatesSent, entry.channel->record.get(), entry.updates);
        bump(Counter::AnswersSent, entry.channel->record.get(), entry.answers);
    }
    // Done even if the write failed: the batch is then lost and left out of the counters. The
    // entry stays, ready for more frames to the same channel.
    entry.bytes.clear();
    entry.updates = entry.answers = 0;
}

bool Broker::Impl::corkAppend(const std::shared_ptr<Conn> &channel, const std::string &bytes, bool isAnswer) {
    UpdateCork::Entry *entry = corkEntry(channel);
    if (entry == nullptr) return false;
    entry->bytes += bytes;
    ++(isAnswer ? entry->answers : entry->updates);
    corkFlushIfFull(*entry);
    return true;
}

void Broker::Impl::flushCork() {
    // Comes before the cork check, so tallied counts are flushed even on a thread that has no cork
    // or nothing queued.
    flushTally();
    UpdateCork *cork = tlsCork;
    if (cork == nullptr || cork->entries.empty()) return;
    for (UpdateCork::Entry &e : cork->entries) {
        // A buffer can be empty here when corkFlushIfFull has just written it.
        if (e.bytes.empty() || !writeFrame(*e.channel, e.bytes)) continue;
        bump(Counter::UpdatesSent, e.channel->record.get(), e.updates);
        bump(Counter::AnswersSent, e.channel->record.get(), e.answers);
    }
    // With a limit of 256 KiB, buffers that have grown beyond 1 MiB are not kept, and at most four
    // spares are. The rest are freed by the final clear(), which also drops the references to the
    // channels.
    for (UpdateCork::Entry &e : cork->entries) {
        // A buffer that once held a huge burst goes back to the system rather than being kept.
        if (e.bytes.capacity() > 4 * kCorkLimit || cork->spare.size() >= kSpareBuffers) continue;
        e.bytes.clear();
        cork->spare.push_back(std::move(e.bytes));
    }
    cork->entries.clear();
}

int Broker::Impl::pingAll() {
    std::vector<std::shared_ptr<Conn>> clients;
    {
        // The list is copied so that connsMutex is free before stateMutex is taken and before any
        // write, which may block on a slow client.
        std::lock_guard<std::mutex> lock(connsMutex);
        for (auto &c : conns)
            if (c->kind == Conn::Kind::Client && !c->closed) clients.push_back(c);
    }
    int sent = 0;
    for (auto &c : clients) {
        std::shared_ptr<Conn> channel;
        std::string callbackSessionId;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (!c->loggedIn || !c->visible) continue;
            channel = c->callbackLink ? c->callbackLink : c;
            callbackSessionId = c->callbackSessionId;
        }
        std::string frame = encodeFrame('I', std::to_string(++channel->nextRequestId), "ping",
                                        callbackSessionId, encodeUnit("<qos/>", "", ""));
        // Written directly, past any cork, so the returned count covers only pings whose write
        // succeeded. The counter goes to the client's record even when its callback connection
        // carried the ping.
        if (writeFrame(*channel, frame)) {
            bump(Counter::PingsSent, c->record.get());
            ++sent;
        }
    }
    return sent;
}

}  // namespace qvbroker
