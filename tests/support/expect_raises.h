// ExpectRaises<E>(call, message): the check that a call fails with one of the system's exception
// classes and its exact message, for the GoogleTest programs (the fuzz targets share the rest of
// tests/support without GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "platform/exception.h"

// Runs call and adds a test failure unless it raises exactly E (not a class derived from it, nor
// another class) with exactly message.
template <class E, class Call>
void ExpectRaises(Call&& call, const std::string& message) {
  const char* expected_class = E("").ClassName();
  try {
    call();
    ADD_FAILURE() << "no exception; expected " << expected_class << " \"" << message << "\"";
  } catch (const Exception& error) {
    EXPECT_TRUE(typeid(error) == typeid(E))
        << "raised " << error.ClassName() << ", expected " << expected_class;
    EXPECT_EQ(error.Message(), message);
  }
}
