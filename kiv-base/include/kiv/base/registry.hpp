#pragma once
// Link-time registration tables. Each entry is a static registrar object in some
// translation unit; the entries of one table are collected in `Registry<Entry>`.
// A package that holds registrations must be linked whole (WHOLE_ARCHIVE) or the
// linker drops its unreferenced object files and their registrars with them.
#include <vector>

namespace kiv {

template <class Entry>
class Registry {
public:
    static const std::vector<Entry>& entries() { return storage(); }
    static void add(Entry entry) { storage().push_back(std::move(entry)); }

private:
    static std::vector<Entry>& storage() {
        // Function-local so that registrars in any translation unit find it built.
        static std::vector<Entry> table;
        return table;
    }
};

template <class Entry>
struct Registrar {
    explicit Registrar(Entry entry) { Registry<Entry>::add(std::move(entry)); }
};

}  // namespace kiv

#define KIV_REGISTER_CONCAT2(a, b) a##b
#define KIV_REGISTER_CONCAT(a, b) KIV_REGISTER_CONCAT2(a, b)
// KIV_REGISTER(EntryType, constructor arguments...)
#define KIV_REGISTER(Entry, ...)                                                         \
    [[maybe_unused]] static const ::kiv::Registrar<Entry> KIV_REGISTER_CONCAT(           \
        kiv_registrar_, __COUNTER__){Entry{__VA_ARGS__}}
