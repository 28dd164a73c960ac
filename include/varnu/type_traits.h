// The few type traits kernel templates need (no standard library here).
#pragma once

namespace varnu {

// Base of the traits below: each one that answers yes or no derives from true_type or false_type,
// so the answer is read as the static member value.
template <typename T, T v>
struct integral_constant {
  static constexpr T value = v;
};
using true_type = integral_constant<bool, true>;
using false_type = integral_constant<bool, false>;

// The partial specialization matches only when both arguments are exactly the same type,
// cv-qualifiers included; is_same<int, const int> takes this primary and is false.
template <typename A, typename B> struct is_same : false_type {};
template <typename A> struct is_same<A, A> : true_type {};
template <typename A, typename B> inline constexpr bool is_same_v = is_same<A, B>::value;

// Only the true specialization defines type, so enable_if_t<false, T> fails substitution and drops
// the template that uses it from overload resolution instead of causing an error.
template <bool B, typename T = void> struct enable_if {};
template <typename T> struct enable_if<true, T> { using type = T; };
template <bool B, typename T = void> using enable_if_t = typename enable_if<B, T>::type;

// Picks T when B is true, otherwise the false specialization picks F; for example,
// conditional_t<(sizeof(long) == 4), u32, u64> is u32.
template <bool B, typename T, typename F> struct conditional { using type = T; };
template <typename T, typename F> struct conditional<false, T, F> { using type = F; };
template <bool B, typename T, typename F> using conditional_t = typename conditional<B, T, F>::type;

// Strips one level of & or &&, so int&, int&& and int all map to int; move and forward below
// depend on it.
template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T &> { using type = T; };
template <typename T> struct remove_reference<T &&> { using type = T; };
template <typename T> using remove_reference_t = typename remove_reference<T>::type;

// Removes top-level const and volatile only; const int * stays as it is, because its const applies
// to the pointee.
template <typename T> struct remove_cv { using type = T; };
template <typename T> struct remove_cv<const T> { using type = T; };
template <typename T> struct remove_cv<volatile T> { using type = T; };
template <typename T> struct remove_cv<const volatile T> { using type = T; };
template <typename T> using remove_cv_t = typename remove_cv<T>::type;

// Lists the built-in integer types one by one; char, signed char and unsigned char are three
// distinct types, so each needs its own entry.
template <typename T> struct __integral : false_type {};
template <> struct __integral<bool> : true_type {};
template <> struct __integral<char> : true_type {};
template <> struct __integral<signed char> : true_type {};
template <> struct __integral<unsigned char> : true_type {};
template <> struct __integral<short> : true_type {};
template <> struct __integral<unsigned short> : true_type {};
template <> struct __integral<int> : true_type {};
template <> struct __integral<unsigned int> : true_type {};
template <> struct __integral<long> : true_type {};
template <> struct __integral<unsigned long> : true_type {};
template <> struct __integral<long long> : true_type {};
template <> struct __integral<unsigned long long> : true_type {};
// cv-qualifiers are removed first, so const int counts as integral.
template <typename T> inline constexpr bool is_integral_v = __integral<remove_cv_t<T>>::value;
// A conversion test: for an unsigned T, T(-1) wraps to the largest value and is not below zero, so
// unsigned int gives false and int gives true.
template <typename T> inline constexpr bool is_signed_v = T(-1) < T(0);
template <typename T> inline constexpr bool is_pointer_v = false;
template <typename T> inline constexpr bool is_pointer_v<T *> = true;

// Left undefined for types that are not listed, so make_unsigned_t<float> stops compilation with
// an incomplete-type error.
template <typename T> struct make_unsigned;
template <> struct make_unsigned<char> { using type = unsigned char; };
template <> struct make_unsigned<signed char> { using type = unsigned char; };
template <> struct make_unsigned<unsigned char> { using type = unsigned char; };
template <> struct make_unsigned<short> { using type = unsigned short; };
template <> struct make_unsigned<unsigned short> { using type = unsigned short; };
template <> struct make_unsigned<int> { using type = unsigned int; };
template <> struct make_unsigned<unsigned int> { using type = unsigned int; };
template <> struct make_unsigned<long> { using type = unsigned long; };
template <> struct make_unsigned<unsigned long> { using type = unsigned long; };
template <> struct make_unsigned<long long> { using type = unsigned long long; };
template <> struct make_unsigned<unsigned long long> { using type = unsigned long long; };
template <typename T> using make_unsigned_t = typename make_unsigned<T>::type;

// Maps plain char to signed char, whatever the signedness of char on the target.
template <typename T> struct make_signed;
template <> struct make_signed<char> { using type = signed char; };
template <> struct make_signed<signed char> { using type = signed char; };
template <> struct make_signed<unsigned char> { using type = signed char; };
template <> struct make_signed<short> { using type = short; };
template <> struct make_signed<unsigned short> { using type = short; };
template <> struct make_signed<int> { using type = int; };
template <> struct make_signed<unsigned int> { using type = int; };
template <> struct make_signed<long> { using type = long; };
template <> struct make_signed<unsigned long> { using type = long; };
template <> struct make_signed<long long> { using type = long long; };
template <> struct make_signed<unsigned long long> { using type = long long; };
template <typename T> using make_signed_t = typename make_signed<T>::type;

// Only a cast to an rvalue reference, so the caller's object may then be moved from; it generates
// no code.
template <typename T>
constexpr remove_reference_t<T> &&move(T &&t) noexcept {
  return static_cast<remove_reference_t<T> &&>(t);
}
// T must be given explicitly; when T is an lvalue reference U&, T&& collapses to U& and the lvalue
// is kept, and otherwise the result is an rvalue.
template <typename T>
constexpr T &&forward(remove_reference_t<T> &t) noexcept {
  return static_cast<T &&>(t);
}

}  // namespace varnu
