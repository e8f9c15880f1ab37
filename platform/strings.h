// The framework's string types: AnsiString (text in the ANSI code page, or UTF-8 on the host) and
// WideString (UTF-16 text for the Windows calls that take it).
//
// A heap-allocated, always terminated character array with the part of std::string's interface
// that the program uses: built from a C string, a pointer and a length, a count of one
// character, or a string view; +, +=, ==, c_str(), data(), size(), empty(), back(), [], substr,
// find, rfind, find_last_of, erase, resize, pop_back. Code written with std::string converts by
// changing the type's name. Positions past the end are clamped instead of raising, and running
// out of memory raises std::bad_alloc (operator new).
//
// Why not std::string: the installer stub is downloaded with every setup, and the C++ library's
// string instantiations, with the exception classes they raise, would be two thirds of its size.
// This type costs only the members a program calls.
//
// On the host (tools, tests), AnsiString and std::string convert into each other implicitly, so
// that the tools and tests can hand either to the other. The stub never calls those conversions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

template <class Char>
class BasicString {
 public:
  using value_type = Char;
  using size_type = std::size_t;
  using View = std::basic_string_view<Char>;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  BasicString() = default;
  BasicString(const Char* text) { Assign(text, Length(text)); }  // implicit, as std::string
  BasicString(const Char* text, std::size_t length) { Assign(text, length); }
  BasicString(std::size_t count, Char c) {
    Reserve(count);
    for (std::size_t i = 0; i < count; ++i) data_[i] = c;
    SetSize(count);
  }
  explicit BasicString(View view) { Assign(view.data(), view.size()); }
  // From a std::basic_string (host code); matched by its interface so that <string> is not needed.
  template <class S>
  requires(!std::same_as<S, BasicString> && requires(const S& s) {
    typename S::traits_type;
    typename S::allocator_type;
    { s.data() } -> std::convertible_to<const Char*>;
    { s.size() } -> std::convertible_to<std::size_t>;
  }) BasicString(const S& text) {  // implicit, as between the host's strings
    Assign(text.data(), text.size());
  }

  BasicString(const BasicString& other) { Assign(other.data(), other.size_); }
  BasicString(BasicString&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BasicString& operator=(const BasicString& other) {
    if (this != &other) Assign(other.data(), other.size_);
    return *this;
  }
  BasicString& operator=(BasicString&& other) noexcept {
    if (this != &other) {
      Free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  BasicString& operator=(const Char* text) {
    Assign(text, Length(text));
    return *this;
  }
  ~BasicString() { Free(); }

  // To a std::basic_string (host code), and to a view of the characters.
  template <class S>
  requires(!std::same_as<S, BasicString> &&
           requires {
             typename S::traits_type;
             typename S::allocator_type;
           } &&
           std::constructible_from<S, const Char*, std::size_t>)
  operator S() const {  // implicit, as between the host's strings
    return S(data(), size_);
  }
  operator View() const { return View(data(), size_); }  // implicit, as std::string

  const Char* c_str() const { return data(); }
  const Char* data() const { return data_ ? data_ : Empty(); }
  Char* data() {
    if (!data_) Reserve(0);
    return data_;
  }
  std::size_t size() const { return size_; }
  std::size_t length() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Char* begin() const { return data(); }
  const Char* end() const { return data() + size_; }

  Char& operator[](std::size_t i) { return data()[i]; }
  const Char& operator[](std::size_t i) const { return data()[i]; }
  Char& back() { return data_[size_ - 1]; }
  const Char& back() const { return data_[size_ - 1]; }

  void clear() { SetSize(0); }
  void reserve(std::size_t capacity) { Reserve(capacity); }
  // Grows with `fill` characters, or cuts.
  void resize(std::size_t size, Char fill = Char()) {
    Reserve(size);
    for (std::size_t i = size_; i < size; ++i) data_[i] = fill;
    SetSize(size);
  }
  void push_back(Char c) { append(&c, 1); }
  void pop_back() { SetSize(size_ - 1); }

  BasicString& append(const Char* text, std::size_t length) {
    if (length == 0) return *this;
    if (length > capacity_ - size_) {  // size_ <= capacity_: no sum to wrap
      // text may lie inside this string: keep the old block until it is copied.
      Char* old = data_;
      data_ = nullptr;
      std::size_t old_size = size_;
      std::size_t old_capacity = capacity_;
      size_ = capacity_ = 0;
      Reserve(Grown(old_capacity, old_size + length));
      if (old_size != 0) std::memcpy(data_, old, old_size * sizeof(Char));
      std::memcpy(data_ + old_size, text, length * sizeof(Char));
      ::operator delete(old);
      SetSize(old_size + length);
      return *this;
    }
    std::memmove(data_ + size_, text, length * sizeof(Char));
    SetSize(size_ + length);
    return *this;
  }
  BasicString& operator+=(const BasicString& text) { return append(text.data(), text.size_); }
  BasicString& operator+=(const Char* text) { return append(text, Length(text)); }
  BasicString& operator+=(Char c) { return append(&c, 1); }
  BasicString& operator+=(View text) { return append(text.data(), text.size()); }

  // Removes count characters from pos (to the end for npos).
  BasicString& erase(std::size_t pos = 0, std::size_t count = npos) {
    if (pos >= size_) return *this;
    if (count > size_ - pos) count = size_ - pos;
    std::memmove(data_ + pos, data_ + pos + count, (size_ - pos - count) * sizeof(Char));
    SetSize(size_ - count);
    return *this;
  }

  BasicString substr(std::size_t pos = 0, std::size_t count = npos) const {
    if (pos > size_) pos = size_;
    if (count > size_ - pos) count = size_ - pos;
    return BasicString(data() + pos, count);
  }

  std::size_t find(Char c, std::size_t pos = 0) const { return View(*this).find(c, pos); }
  std::size_t find(const Char* text, std::size_t pos = 0) const {
    return View(*this).find(text, pos);
  }
  std::size_t rfind(Char c, std::size_t pos = npos) const { return View(*this).rfind(c, pos); }
  std::size_t rfind(const Char* text, std::size_t pos = npos) const {
    return View(*this).rfind(text, pos);
  }
  std::size_t find_last_of(Char c, std::size_t pos = npos) const {
    return View(*this).rfind(c, pos);
  }
  std::size_t find_last_of(const Char* set, std::size_t pos = npos) const {
    return View(*this).find_last_of(set, pos);
  }

  friend bool operator==(const BasicString& a, const BasicString& b) { return View(a) == View(b); }
  friend bool operator==(const BasicString& a, const Char* b) { return View(a) == View(b); }

  friend BasicString operator+(const BasicString& a, const BasicString& b) {
    BasicString sum;
    sum.Reserve(a.size_ + b.size_);
    sum += a;
    sum += b;
    return sum;
  }
  friend BasicString operator+(BasicString&& a, const BasicString& b) { return std::move(a += b); }
  friend BasicString operator+(const BasicString& a, const Char* b) { return a + BasicString(b); }
  friend BasicString operator+(BasicString&& a, const Char* b) { return std::move(a += b); }
  friend BasicString operator+(const Char* a, const BasicString& b) { return BasicString(a) + b; }
  friend BasicString operator+(const BasicString& a, Char b) { return a + BasicString(&b, 1); }
  friend BasicString operator+(BasicString&& a, Char b) { return std::move(a += b); }

  // Written to a stream (host code: the tests' messages).
  template <class Stream>
  requires requires(Stream& out, View view) { out << view; }
  friend Stream& operator<<(Stream& out, const BasicString& text) {
    out << View(text);
    return out;
  }

 private:
  static const Char* Empty() {
    static const Char empty[1] = {};
    return empty;
  }
  static std::size_t Length(const Char* text) { return std::char_traits<Char>::length(text); }
  static std::size_t Grown(std::size_t capacity, std::size_t needed) {
    return capacity * 2 > needed ? capacity * 2 : needed;
  }

  void Assign(const Char* text, std::size_t length) {
    if (length > capacity_) {
      BasicString fresh;
      fresh.Reserve(length);
      std::memcpy(fresh.data_, text, length * sizeof(Char));
      fresh.SetSize(length);
      *this = std::move(fresh);
      return;
    }
    if (length != 0) std::memmove(data_, text, length * sizeof(Char));
    SetSize(length);
  }
  // Room for capacity characters (at least those held) and the terminator.
  void Reserve(std::size_t capacity) {
    if (capacity < size_) capacity = size_;
    if (capacity <= capacity_ && data_) return;
    Char* block = static_cast<Char*>(::operator new((capacity + 1) * sizeof(Char)));
    if (size_ != 0) std::memcpy(block, data_, size_ * sizeof(Char));
    block[size_] = Char();
    ::operator delete(data_);
    data_ = block;
    capacity_ = capacity;
  }
  void SetSize(std::size_t size) {
    size_ = size;
    if (data_) data_[size] = Char();
  }
  void Free() {
    ::operator delete(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  Char* data_ = nullptr;  // nullptr until the first character; then capacity_ + 1 characters
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using AnsiString = BasicString<char>;
using WideString = BasicString<wchar_t>;
