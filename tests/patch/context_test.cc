#include "net/http_client.h"
#include <gtest/gtest.h>
