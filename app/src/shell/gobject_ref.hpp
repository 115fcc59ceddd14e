// Owning holders for GLib references, so that no early return leaks one.
#pragma once

#include <glib-object.h>

#include <utility>

namespace ferrowin::app::shell {

// Holds one reference of a GObject; unreferences it when it goes.
template <class T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    static GRef adopt(T* object) {
        GRef ref;
        ref.object_ = object;
        return ref;
    }
    // Adds a reference of its own to an object someone else owns.
    static GRef share(T* object) {
        if (object != nullptr) g_object_ref(object);
        return adopt(object);
    }
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() { reset(); }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset() {
        if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
    }

private:
    T* object_ = nullptr;
};

// A g_free'd string or buffer.
struct GFreeDeleter {
    void operator()(void* pointer) const { g_free(pointer); }
};

}  // namespace ferrowin::app::shell
