#include "companion-e2ee/linkapi/translate.h"

#include <gtest/gtest.h>
