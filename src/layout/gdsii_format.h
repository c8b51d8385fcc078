/*
 * Gives the codes that a stream record carries in the third byte (record type) and fourth byte
 * (data type) of its header. The reader switches on the record type to step through library, cell
 * and element, and checks the data type against the payload size. Record codes run without gaps
 * from 0, since names are looked up with the code as index.
 */
#pragma once
// The record types and payload data types of the GDSII stream format, shared by the reader and
// the writer.
#include <array>
#include <cstdint>

namespace velt::layout::gdsii {

// Record types of the stream format.
enum RecordType : uint8_t {
    HEADER = 0x00,
    BGNLIB = 0x01,
    LIBNAME = 0x02,
    UNITS = 0x03,
    ENDLIB = 0x04,
    BGNSTR = 0x05,
    STRNAME = 0x06,
    ENDSTR = 0x07,
    BOUNDARY = 0x08,
    PATH = 0x09,
    SREF = 0x0A,
    AREF = 0x0B,
    TEXT = 0x0C,
    LAYER = 0x0D,
    DATATYPE = 0x0E,
    // On a PATH, a negative width is kept as its magnitude and marked as not scaling: -200 gives
    // 200 with width_scales false.
    WIDTH = 0x0F,
    // Consecutive XY records extend one point list; once another record has come between, a
    // further XY is refused.
    XY = 0x10,
    ENDEL = 0x11,
    SNAME = 0x12,
    COLROW = 0x13,
    TEXTNODE = 0x14,
    NODE = 0x15,
    TEXTTYPE = 0x16,
    PRESENTATION = 0x17,
    SPACING = 0x18,
    STRING = 0x19,
    STRANS = 0x1A,
    MAG = 0x1B,
    ANGLE = 0x1C,
    UINTEGER = 0x1D,
    USTRING = 0x1E,
    REFLIBS = 0x1F,
    FONTS = 0x20,
    // Value 4 needs both BGNEXTN and ENDEXTN; with 0, 1 or 2 either one is an error.
    PATHTYPE = 0x21,
    GENERATIONS = 0x22,
    ATTRTABLE = 0x23,
    STYPTABLE = 0x24,
    STRTYPE = 0x25,
    ELFLAGS = 0x26,
    ELKEY = 0x27,
    LINKTYPE = 0x28,
    LINKKEYS = 0x29,
    NODETYPE = 0x2A,
    PROPATTR = 0x2B,
    PROPVALUE = 0x2C,
    BOX = 0x2D,
    BOXTYPE = 0x2E,
    PLEX = 0x2F,
    BGNEXTN = 0x30,
    ENDEXTN = 0x31,
    TAPENUM = 0x32,
    TAPECODE = 0x33,
    STRCLASS = 0x34,
    RESERVED = 0x35,
    FORMAT = 0x36,
    MASK = 0x37,
    ENDMASKS = 0x38,
    LIBDIRSIZE = 0x39,
    SRFNAME = 0x3A,
    // Highest code, 59, so record_names needs 60 entries; larger codes are printed in hex.
    LIBSECUR = 0x3B,
};

// The names of the record types, by number.
inline constexpr std::array<const char*, 60> record_names = {
    "HEADER",    "BGNLIB",   "LIBNAME",  "UNITS",    "ENDLIB",     "BGNSTR",      "STRNAME",  "ENDSTR",
    "BOUNDARY",  "PATH",     "SREF",     "AREF",     "TEXT",       "LAYER",       "DATATYPE", "WIDTH",
    "XY",        "ENDEL",    "SNAME",    "COLROW",   "TEXTNODE",   "NODE",        "TEXTTYPE", "PRESENTATION",
    "SPACING",   "STRING",   "STRANS",   "MAG",      "ANGLE",      "UINTEGER",    "USTRING",  "REFLIBS",
    "FONTS",     "PATHTYPE", "GENERATIONS", "ATTRTABLE", "STYPTABLE", "STRTYPE", "ELFLAGS", "ELKEY",
    "LINKTYPE",  "LINKKEYS", "NODETYPE", "PROPATTR", "PROPVALUE",  "BOX",         "BOXTYPE",  "PLEX",
    "BGNEXTN",   "ENDEXTN",  "TAPENUM",  "TAPECODE", "STRCLASS",   "RESERVED",    "FORMAT",   "MASK",
    "ENDMASKS",  "LIBDIRSIZE", "SRFNAME", "LIBSECUR",
};

// Data types of the record payloads.
enum DataType : uint8_t { NoData = 0, BitArray = 1, Int16 = 2, Int32 = 3, Real4 = 4, Real8 = 5, Ascii = 6 };

}  // namespace velt::layout::gdsii
