/*
 * Pins down the three texts an exception of the VLXException family carries: what() is the bare
 * message, where() is "function(line)", and full_description() joins the two with a colon. Built
 * from a message alone, an exception has a null where() and its full description is just the
 * message. The tests take these texts through copy, assignment, move and throw, and static
 * assertions at the end fix the base classes at compile time.
 */
#include "service/VLXException.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

using namespace Kestrix;

TEST(VLXException, BuildsLocationAndDescriptionFromFunctionAndLine) {
    const VLXException e("Kestrix::ZarnServer::SetShutter", 1035,
                         "Setting the shutter value is not supported for this tracker");
    EXPECT_STREQ(e.what(), "Setting the shutter value is not supported for this tracker");
    EXPECT_STREQ(e.where(), "Kestrix::ZarnServer::SetShutter(1035)");
    EXPECT_STREQ(e.full_description(),
                 "Kestrix::ZarnServer::SetShutter(1035): Setting the shutter value is not supported for this tracker");
}

TEST(VLXException, KeepsTheMinusSignOfANegativeLine) {
    // The line prints as a signed number, giving (-42), and the trailing newline of the message
    // passes through unchanged.
    const NotFoundException e("JSONDeserialization::IsNumeric", -42, "bad\n");
    EXPECT_STREQ(e.where(), "JSONDeserialization::IsNumeric(-42)");
    EXPECT_STREQ(e.full_description(), "JSONDeserialization::IsNumeric(-42): bad\n");
}

TEST(VLXException, MessageOnlyHasNoLocationAndDescribesItselfByTheMessage) {
    const TrackerException e("Missing request body");
    EXPECT_EQ(e.where(), nullptr);
    EXPECT_STREQ(e.what(), "Missing request body");
    EXPECT_STREQ(e.full_description(), "Missing request body");
}

TEST(VLXException, CopiesOwnTheirTextsAndOutliveTheOriginal) {
    struct Case {
        const char* name;
        bool withLocation;
    };
    for (const Case& c : {Case{"with location", true}, Case{"message only", false}}) {
        SCOPED_TRACE(c.name);
        // Held on the heap so that reset() can destroy the original while its copies are still
        // being read.
        auto original = c.withLocation ? std::make_unique<IOException>("F::G", 7, std::string("disk full"))
                                       : std::make_unique<IOException>(std::string("disk full"));
        const IOException copy(*original);
        // Starts with a text of its own, so the assignment has to replace "x" as well as take over
        // the location or its absence.
        IOException assigned("x");
        assigned = *original;
        original.reset();  // the copies must not point into it
        for (const IOException* e : std::initializer_list<const IOException*>{&copy, &assigned}) {
            EXPECT_STREQ(e->what(), "disk full");
            if (c.withLocation) {
                EXPECT_STREQ(e->where(), "F::G(7)");
                EXPECT_STREQ(e->full_description(), "F::G(7): disk full");
            } else {
                EXPECT_EQ(e->where(), nullptr);
                EXPECT_STREQ(e->full_description(), "disk full");
            }
        }
    }
}

TEST(VLXException, MoveTakesTheTextsAndLeavesAnEmptySafeSource) {
    HttpException source("Kestrix::ZarnRestServer::ZarnRestServer", 51, "Host not found.");
    const HttpException target(std::move(source));
    EXPECT_STREQ(target.full_description(), "Kestrix::ZarnRestServer::ZarnRestServer(51): Host not found.");
    // A moved-from exception reports no location but still returns empty strings for the other two
    // texts; a null what() would not compare equal to "" here.
    EXPECT_EQ(source.where(), nullptr);
    EXPECT_STREQ(source.what(), "");
    EXPECT_STREQ(source.full_description(), "");

    HttpException assigned("other");
    HttpException again("F", 1, "m");
    assigned = std::move(again);
    EXPECT_STREQ(assigned.full_description(), "F(1): m");
    EXPECT_EQ(again.where(), nullptr);
}

TEST(VLXException, ThrownByValueIsCaughtByKindWithItsTexts) {
    try {
        throw LibraryLoadException("Kestrix::CameraPluginLoader::LoadPlugins", 0, "Could not load library: x.so");
    } catch (const TrackerException& e) {
        // Catching by reference keeps the dynamic type, so the cast finds the plugin loader base.
        // A handler taking TrackerException by value would slice it off.
        EXPECT_NE(dynamic_cast<const CameraPluginLoaderException*>(&e), nullptr);
        EXPECT_STREQ(e.full_description(), "Kestrix::CameraPluginLoader::LoadPlugins(0): Could not load library: x.so");
    }
}

// The REST layer maps by class, most specific first; these bases decide which row applies.
static_assert(std::is_base_of_v<TrackerException, HttpException>);
static_assert(std::is_base_of_v<TrackerException, JSONException>);
static_assert(std::is_base_of_v<TrackerException, NotInitializedException>);
static_assert(std::is_base_of_v<CameraPluginLoaderException, InvalidXMLException>);
static_assert(std::is_base_of_v<CameraPluginLoaderException, ClassNotFoundException>);
static_assert(std::is_base_of_v<TrackerException, CameraPluginLoaderException>);
// A handler for std::exception does not catch these exceptions; callers need a clause for this
// hierarchy or catch (...).
static_assert(!std::is_base_of_v<std::exception, VLXException>);
