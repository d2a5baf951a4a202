#ifndef BASE_SPEC_LIST_H_
#define BASE_SPEC_LIST_H_

// The list of a record's member declarations, shared by the CBOR and the JSON record models.
//
// It is a plain list of its own, not a std::tuple: record headers are read by hundreds of files,
// and in each of them building a std::tuple of a record's declarations checks every element
// against all of std::tuple's constructor overloads, which made the records the largest part of
// those files' compile time.

#include <cstddef>
#include <utility>

namespace base {

namespace internal {

template <size_t I, typename Spec>
struct SpecSlot {
  Spec spec;
};

template <typename Indices, typename... Specs>
struct SpecListOf;

template <size_t... I, typename... Specs>
struct SpecListOf<std::index_sequence<I...>, Specs...> : SpecSlot<I, Specs>... {
  static constexpr size_t kCount = sizeof...(Specs);
  constexpr explicit SpecListOf(Specs... s) : SpecSlot<I, Specs>{s}... {}
};

template <size_t I, typename Spec>
constexpr const Spec& SlotOf(const SpecSlot<I, Spec>& slot) {
  return slot.spec;
}

}  // namespace internal

template <typename... Specs>
using SpecList = internal::SpecListOf<std::index_sequence_for<Specs...>, Specs...>;

// The declaration I (in declaration order) of a list.
template <size_t I, size_t... J, typename... Specs>
constexpr const auto& SpecAt(
    const internal::SpecListOf<std::index_sequence<J...>, Specs...>& list) {
  return internal::SlotOf<I>(list);
}

// Calls `f` with every declaration of the list, in declaration order.
template <typename F, size_t... I, typename... Specs>
constexpr decltype(auto) ApplySpecs(
    F&& f, const internal::SpecListOf<std::index_sequence<I...>, Specs...>& list) {
  return std::forward<F>(f)(static_cast<const internal::SpecSlot<I, Specs>&>(list).spec...);
}

}  // namespace base

#endif  // BASE_SPEC_LIST_H_
