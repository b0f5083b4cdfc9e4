#include "services/currency_service.h"
#include "services/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace balcor;

struct FixedCase
{
    double value;
    int decimals;
    const char *expected;
};

class FixedPoint : public testing::TestWithParam<FixedCase>
{
};

TEST_P(FixedPoint, RoundsTheExactDoubleHalfAwayFromZero)
{
    const FixedCase c = GetParam();
    EXPECT_EQ(toFixedHalfAwayFromZero(c.value, c.decimals).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, FixedPoint,
        testing::Values(
                // exact binary ties go away from zero
                FixedCase {0.125, 2, "0.13"}, FixedCase {-0.125, 2, "-0.13"},
                FixedCase {2.5, 0, "3"}, FixedCase {0.5, 0, "1"}, FixedCase {1.0625, 3, "1.063"},
                // decimal "ties" that are not ties in binary follow the exact value
                FixedCase {1.005, 2, "1.00"}, FixedCase {2.675, 2, "2.67"},
                FixedCase {1.015, 2, "1.01"}, FixedCase {0.285, 2, "0.28"},
                // ordinary rounding
                FixedCase {3.333, 2, "3.33"}, FixedCase {12.5, 2, "12.50"},
                FixedCase {0, 2, "0.00"}, FixedCase {1234.5, 2, "1234.50"},
                FixedCase {0.1 + 0.2, 2, "0.30"}, FixedCase {9.995, 2, "9.99"},
                FixedCase {9.9951, 2, "10.00"}, FixedCase {1.0, 4, "1.0000"},
                FixedCase {0.00005, 4, "0.0001"},
                FixedCase {123456789012.345, 2, "123456789012.35"},
                FixedCase {1e20, 2, "100000000000000000000.00"},
                // the sign stays on negative values, also those that round to zero
                FixedCase {-3, 2, "-3.00"}, FixedCase {-0.001, 2, "-0.00"},
                FixedCase {-0.0, 2, "0.00"},
                // values that are not numbers
                FixedCase {std::nan(""), 2, "NaN"},
                FixedCase {std::numeric_limits<double>::infinity(), 2, "Infinity"},
                FixedCase {-std::numeric_limits<double>::infinity(), 3, "-Infinity"}));

TEST(CurrencyService, WritesReaisWithAPointAndTwoDecimals)
{
    EXPECT_EQ(CurrencyService::toCurrency(12.5).toStdString(), "R$12.50");
    EXPECT_EQ(CurrencyService::toCurrency(1234.5).toStdString(), "R$1234.50");
    EXPECT_EQ(CurrencyService::toCurrency(-3).toStdString(), "R$-3.00");
    EXPECT_EQ(CurrencyService::toCurrency(0.125).toStdString(), "R$0.13");
    EXPECT_EQ(CurrencyService::toCurrency(1.005).toStdString(), "R$1.00");
}
