// SetPlayInfo's server time: a date variant, or a number of days in any
// numeric variant (read as a change of the variant to a date reads it),
// reaches the link parser as that date; every other variant is the date 0.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "component/download_object.h"

namespace lmvod {
namespace {

struct ServerTimeCase {
    const char* name;
    std::function<void(VARIANT&)> fill;
    double date;  // the date the parser must receive
};

TEST(SetPlayInfo, ServerTimeOfEveryNumericVariantIsADate) {
    const ServerTimeCase cases[] = {
        {"date", [](VARIANT& v) { v.vt = VT_DATE; v.date = 45000.5; }, 45000.5},
        {"double", [](VARIANT& v) { v.vt = VT_R8; v.dblVal = 45000.25; }, 45000.25},
        {"float", [](VARIANT& v) { v.vt = VT_R4; v.fltVal = 45000.5f; }, 45000.5},
        {"32-bit integer", [](VARIANT& v) { v.vt = VT_I4; v.lVal = 45000; }, 45000.0},
        {"int", [](VARIANT& v) { v.vt = VT_INT; v.lVal = 45001; }, 45001.0},
        {"unsigned 32-bit", [](VARIANT& v) { v.vt = VT_UI4; v.ulVal = 45002; }, 45002.0},
        {"unsigned int", [](VARIANT& v) { v.vt = VT_UINT; v.ulVal = 45003; }, 45003.0},
        {"16-bit integer", [](VARIANT& v) { v.vt = VT_I2; v.iVal = 30000; }, 30000.0},
        {"unsigned 16-bit", [](VARIANT& v) { v.vt = VT_UI2; v.uiVal = 40000; }, 40000.0},
        {"signed byte", [](VARIANT& v) { v.vt = VT_I1; v.cVal = -100; }, -100.0},
        {"byte", [](VARIANT& v) { v.vt = VT_UI1; v.bVal = 200; }, 200.0},
        {"64-bit integer", [](VARIANT& v) { v.vt = VT_I8; v.llVal = 45004; }, 45004.0},
        {"unsigned 64-bit", [](VARIANT& v) { v.vt = VT_UI8; v.ullVal = 45005; }, 45005.0},
        {"currency", [](VARIANT& v) { v.vt = VT_CY; v.cyVal = 450002500; }, 45000.25},
        {"a number beyond the year 9999", [](VARIANT& v) { v.vt = VT_I4; v.lVal = 3000000; }, 3000000.0},
        {"text", [](VARIANT& v) { v.vt = VT_BSTR; v.bstrVal = nullptr; }, 0},
        {"boolean", [](VARIANT& v) { v.vt = VT_BOOL; v.boolVal = VARIANT_TRUE; }, 0},
        {"empty", [](VARIANT& v) { v.vt = VT_EMPTY; }, 0},
    };
    CLmDownload* object = new CLmDownload();
    for (const ServerTimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        VARIANT time;
        c.fill(time);
        // Nothing is left from the call before.
        object->m_UrlParser.SetPlayValues("h", 45100.0, 0, 0);
        EXPECT_EQ(object->SetPlayInfo(nullptr, time, 1, nullptr, 0), 0);
        EXPECT_EQ(object->m_UrlParser.GetServerTime(), CLmUrlParser::ServerTimeFromAutomationDate(c.date));
        EXPECT_TRUE(object->m_UrlParser.HasPlayValues());
    }
    // The parser tells the dates apart, and refuses the one it cannot read.
    EXPECT_NE(CLmUrlParser::ServerTimeFromAutomationDate(45000.0), CLmUrlParser::ServerTimeFromAutomationDate(0));
    EXPECT_EQ(CLmUrlParser::ServerTimeFromAutomationDate(3000000.0), 0u);
    object->Release();
}

}  // namespace
}  // namespace lmvod
