#pragma once

#include <stdexcept>
#include <string>

namespace balcor {

/// A value of the wrong kind: a JSON string where a whole number belongs, a record field of another
/// type, a store key holding an unexpected kind.
class TypeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A value of the right kind whose text does not parse (a money text that is not a number, a date
/// that is not ISO 8601).
class FormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// A byte stream that ends before the value it should hold.
class RangeError : public std::out_of_range
{
public:
    using std::out_of_range::out_of_range;
};

} // namespace balcor
