// JSON values as the program holds them: nlohmann's JSON, whose objects keep their members in
// the order they were added.
//
// Reading is synth/json_reader.h, writing synth/json_writer.h; this header names the value type,
// the one judgement of a value that the context and the policies share, and the copy that does
// not recurse on the depth of nesting.
//
//   synth::Json v = synth::Json{{"enabled", 0}};
//   synth::Truthy(&v["enabled"]);  // false, as JavaScript's !!0
#pragma once

#include <nlohmann/json.hpp>

#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace synth {

/// An object's members in the order they were added, as nlohmann's ordered_map keeps them, with
/// one difference: the keys are not const. A vector of members with const keys cannot move a
/// member when it grows, so it copies each one with all its value holds; every object built
/// member by member (a template, the construct tree) paid for its members again at each
/// doubling. Here they move. A key is found by comparing the members in order, as there.
template <class Key, class T, class IgnoredLess = std::less<Key>, class Allocator = std::allocator<std::pair<Key, T>>>
struct JsonMembers
    : std::vector<std::pair<Key, T>, typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>> {
  using key_type = Key;
  using mapped_type = T;
  using Container =
      std::vector<std::pair<Key, T>, typename std::allocator_traits<Allocator>::template rebind_alloc<std::pair<Key, T>>>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  JsonMembers() noexcept(noexcept(Container())) : Container{} {}
  template <class It>
  JsonMembers(It first, It last) : Container{first, last} {}
  JsonMembers(std::initializer_list<value_type> init) : Container{init} {}

  template <class K>
  iterator find(const K& key) {
    for (auto it = this->begin(); it != this->end(); ++it) {
      if (it->first == key) return it;
    }
    return this->end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    for (auto it = this->begin(); it != this->end(); ++it) {
      if (it->first == key) return it;
    }
    return this->end();
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) == this->end() ? 0 : 1;
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (const auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    return {std::prev(this->end()), true};
  }
  std::pair<iterator, bool> insert(value_type&& member) { return emplace(std::move(member.first), std::move(member.second)); }
  std::pair<iterator, bool> insert(const value_type& member) {
    if (const auto it = find(member.first); it != this->end()) return {it, false};
    Container::push_back(member);
    return {std::prev(this->end()), true};
  }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                               typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }
  template <class K>
  T& at(const K& key) {
    if (const auto it = find(key); it != this->end()) return it->second;
    throw std::out_of_range("key not found");
  }
  template <class K>
  const T& at(const K& key) const {
    if (const auto it = find(key); it != this->end()) return it->second;
    throw std::out_of_range("key not found");
  }

  template <class K, class = std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>>>
  size_type erase(const K& key) {
    const auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return Container::erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return Container::erase(first, last); }
};

using Json = nlohmann::basic_json<JsonMembers>;

/// JavaScript truthiness of a value: present and not false, 0, NaN, null or "".
bool Truthy(const Json* value);

/// An empty object with room for `members` members, for an object whose number of members is
/// known before it is built: it then never moves its members into a larger one.
Json ObjectWithRoom(size_t members);

/// How DeepCopy changes what it copies.
struct CopyOptions {
  /// Every number as JavaScript holds it: a double (1.0 is 1, large integers lose digits).
  bool numbers_as_doubles = false;
  /// The members of every object in NameLess order of their keys.
  bool keys_in_name_order = false;
};

/// A copy of `value`, made with an explicit stack: a plain copy recurses once per level of
/// nesting, and so can run out of stack on input nested deeply enough. Linear in the size of
/// `value` (and n log n in an object's size where keys are ordered).
Json DeepCopy(const Json& value, CopyOptions options = {});

}  // namespace synth
