#ifndef BASE_DECLARATION_LIST_H_
#define BASE_DECLARATION_LIST_H_

// The list of a record's member declarations, shared by the CBOR and the JSON record models.
//
// It is a plain list of its own, not a std::tuple: record headers are read by hundreds of files,
// and in each of them building a std::tuple of a record's declarations checks every element
// against all of std::tuple's constructor overloads, which made the records the greater share of
// those files' compile time.

#include <cstddef>
#include <utility>

namespace base {

namespace internal {

template <size_t I, typename Declaration>
struct DeclarationSlot {
  Declaration declaration;
};

template <typename Indices, typename... Declarations>
struct DeclarationListOf;

template <size_t... I, typename... Declarations>
struct DeclarationListOf<std::index_sequence<I...>, Declarations...>
    : DeclarationSlot<I, Declarations>... {
  static constexpr size_t kCount = sizeof...(Declarations);
  constexpr explicit DeclarationListOf(Declarations... d)
      : DeclarationSlot<I, Declarations>{d}... {}
};

template <size_t I, typename Declaration>
constexpr const Declaration& SlotOf(const DeclarationSlot<I, Declaration>& slot) {
  return slot.declaration;
}

}  // namespace internal

template <typename... Declarations>
using DeclarationList =
    internal::DeclarationListOf<std::index_sequence_for<Declarations...>, Declarations...>;

// The declaration I (in declaration order) of a list.
template <size_t I, size_t... J, typename... Declarations>
constexpr const auto& DeclarationAt(
    const internal::DeclarationListOf<std::index_sequence<J...>, Declarations...>& list) {
  return internal::SlotOf<I>(list);
}

// Calls `f` with every declaration of the list, in declaration order.
template <typename F, size_t... I, typename... Declarations>
constexpr decltype(auto) ApplyDeclarations(
    F&& f, const internal::DeclarationListOf<std::index_sequence<I...>, Declarations...>& list) {
  return std::forward<F>(f)(
      static_cast<const internal::DeclarationSlot<I, Declarations>&>(list).declaration...);
}

}  // namespace base

#endif  // BASE_DECLARATION_LIST_H_
