#pragma once

// Reads text as a signed decimal integer the way the command line and the
// note string are read: leading white space, one optional sign, then digits up
// to the first other character. Text without digits reads as 0. Values beyond
// the range of int saturate instead of overflowing.
int readDecimal(const char* text);
