// ztConfig: the base of the security subsystem's configurable objects (the hash classes are
// made from a class reference through it) and the small typed set that the TLS settings, the
// certificate ignore flags and the chain flags are stored in.
#pragma once

#include <ratewell/rtl/ztObject.h>

#include <cstdint>
#include <initializer_list>
#include <memory>

/// An object that can be made from a class reference: a TztConfigClass.
class TztConfigObject : public TztObject {
public:
    TztConfigObject() = default;
};

using TztConfigClass = std::unique_ptr<TztConfigObject> (*)();

/// The class reference of T.
template <typename T>
std::unique_ptr<TztConfigObject> CreateConfigObject() {
    return std::make_unique<T>();
}

/// A set of the values of an unscoped enumeration, each value one bit of TStorage (value n is
/// bit n).
template <typename TEnum, typename TStorage = std::uint32_t>
class TztSet {
public:
    constexpr TztSet() = default;
    constexpr TztSet(std::initializer_list<TEnum> AItems) {
        for (const TEnum item : AItems) {
            FBits = static_cast<TStorage>(FBits | Bit(item));
        }
    }

    static constexpr TztSet FromBits(TStorage ABits) {
        TztSet result;
        result.FBits = ABits;
        return result;
    }

    constexpr bool Contains(TEnum AItem) const { return (FBits & Bit(AItem)) != 0; }
    constexpr bool Empty() const { return FBits == 0; }
    constexpr TStorage Bits() const { return FBits; }
    constexpr void Include(TEnum AItem) { FBits = static_cast<TStorage>(FBits | Bit(AItem)); }
    constexpr void Exclude(TEnum AItem) { FBits = static_cast<TStorage>(FBits & ~Bit(AItem)); }

    constexpr bool operator==(const TztSet&) const = default;

private:
    static constexpr TStorage Bit(TEnum AItem) {
        return static_cast<TStorage>(TStorage{1} << static_cast<unsigned>(AItem));
    }

    TStorage FBits = 0;
};
