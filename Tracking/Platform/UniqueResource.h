#pragma once
// The one shape of a move-only owner: it holds one resource (a descriptor, a
// handle, a string, a block, a stream), gives it back when it goes, and hands
// it on with release(). What differs between resources is only what "none"
// is and how one is given back, which the traits say:
//
//   struct Traits {
//       using Type = ...;                          // what is held
//       static Type Invalid();                     // the value for "none"
//       static bool IsValid(Type value);           // whether value is a resource
//       static bool Close(Type value);             // gives it back; false on an error
//   };

#include <utility>

namespace Platform {

template <typename Traits>
class UniqueResource {
public:
    using Type = typename Traits::Type;

    UniqueResource() = default;
    explicit UniqueResource(Type value) : value_(value) {}
    ~UniqueResource() { reset(); }
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    explicit operator bool() const { return Traits::IsValid(value_); }
    Type get() const { return value_; }
    Type release() { return std::exchange(value_, Traits::Invalid()); }
    // Gives back what is held (unless it is value itself) and holds value.
    void reset(Type value = Traits::Invalid()) {
        const Type old = std::exchange(value_, value);
        if (Traits::IsValid(old) && !(old == value)) (void)Traits::Close(old);
    }
    // Gives back what is held now; false when that reported an error (a
    // write that failed late shows only here). Nothing held is no error.
    bool close() {
        const Type old = release();
        return !Traits::IsValid(old) || Traits::Close(old);
    }
    // For an out parameter: gives back what is held and offers the slot.
    Type* Receive() {
        reset();
        return &value_;
    }

private:
    Type value_ = Traits::Invalid();
};

}  // namespace Platform
