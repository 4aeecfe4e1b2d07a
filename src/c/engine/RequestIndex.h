// SPDX-License-Identifier: Apache-2.0
// The look-up of waiting requests by request id: a small open-addressing hash over the slot
// numbers of a fixed table, so that a response finds its request with one hash and (normally)
// one text compare instead of a scan of every slot. The texts themselves stay in the owner's
// table; this only maps ids to slot numbers. Internal: not installed, not exported.
//
// Threads: not synchronised; the owner guards it with the same lock as its table.
#ifndef QUELVAR_ENGINE_REQUESTINDEX_H
#define QUELVAR_ENGINE_REQUESTINDEX_H

#include <cstdint>
#include <cstring>

namespace qvengine {

// Slots is the owner's table size (at most 255 here); IdLen the size of each stored id text.
template <int Slots, int IdLen>
class RequestIndex {
    static_assert(Slots > 0 && Slots < 255, "slot numbers must fit the index entries");

  public:
    using IdTable = char (*)[IdLen];

    explicit RequestIndex(IdTable ids) : ids_(ids) { reset(); }

    // Records that slot now holds id. The owner has stored id in its table already.
    void insert(const char *id, int slot) {
        if (tombstones_ > kSize / 4) rebuild();
        uint32_t i = hash(id) & kMask;
        while (entries_[i] != kEmpty && entries_[i] != kRemoved) i = (i + 1) & kMask;
        if (entries_[i] == kRemoved) --tombstones_;
        entries_[i] = static_cast<uint8_t>(slot);
        used_[slot] = true;
    }

    // Forgets slot (which held id).
    void erase(const char *id, int slot) {
        uint32_t i = hash(id) & kMask;
        for (uint32_t n = 0; n < kSize && entries_[i] != kEmpty; ++n, i = (i + 1) & kMask) {
            if (entries_[i] == slot) {
                entries_[i] = kRemoved;
                ++tombstones_;
                break;
            }
        }
        used_[slot] = false;
    }

    // The lowest slot holding id for which accept(slot) is true, or -1. Equal ids in several
    // slots are possible (a caller may register one id twice); the lowest one wins, as a scan in
    // slot order would have found it.
    template <typename Accept>
    int find(const char *id, IdTable ids, Accept &&accept) const {
        if (id == nullptr) return -1;
        int best = -1;
        uint32_t i = hash(id) & kMask;
        for (uint32_t n = 0; n < kSize && entries_[i] != kEmpty; ++n, i = (i + 1) & kMask) {
            const uint8_t slot = entries_[i];
            if (slot == kRemoved || !used_[slot]) continue;
            if ((best < 0 || slot < best) && std::strcmp(ids[slot], id) == 0 && accept(slot)) best = slot;
        }
        return best;
    }

    // The lowest slot not in use, or -1 when all are taken.
    int lowestFree() const {
        for (int s = 0; s < Slots; ++s)
            if (!used_[s]) return s;
        return -1;
    }

  private:
    static constexpr uint32_t kSize = 256;  // more than twice the slots: short probe chains
    static constexpr uint32_t kMask = kSize - 1;
    static constexpr uint8_t kEmpty = 255;
    static constexpr uint8_t kRemoved = 254;

    static uint32_t hash(const char *id) {
        uint32_t h = 2166136261u;  // FNV-1a
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(id); *p != 0; ++p) {
            h ^= *p;
            h *= 16777619u;
        }
        return h;
    }

    void reset() {
        std::memset(entries_, kEmpty, sizeof entries_);
        std::memset(used_, 0, sizeof used_);
        tombstones_ = 0;
    }

    // Drops the tombstones by inserting the slots in use afresh.
    void rebuild() {
        bool used[Slots];
        std::memcpy(used, used_, sizeof used);
        reset();
        for (int s = 0; s < Slots; ++s)
            if (used[s]) insert(ids_[s], s);
    }

    uint8_t entries_[kSize];
    bool used_[Slots];
    uint32_t tombstones_ = 0;
    IdTable ids_;
};

}  // namespace qvengine

#endif  // QUELVAR_ENGINE_REQUESTINDEX_H
