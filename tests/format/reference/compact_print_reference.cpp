// Frozen copy of the compact formatter as it stood before its rework for speed, kept in namespace
// format_reference as the reference of the differential tests and fuzz targets. Host only; never
// part of an image. Do not change it: it defines the output the reworked code must match.
#include "format/reference/compact_print_reference.h"

namespace format_reference {

namespace {

// Backs the argument list of a call made without one: it has no slots, so every read gives 0.
constexpr UINT64 kNoSlots[1] = {0};

constexpr UINT64 kStatusBit63 = 1ULL << 63;
constexpr UINT64 kStatusBit62 = 1ULL << 62;
constexpr UINT64 kStatusBit61 = 1ULL << 61;

// A width as the core uses it is an unsigned 32-bit count. A negative width ('%-5d' or a
// negative '*' argument) lands above this; such widths are taken as 0 so that CompactPrint
// never pads without bound.
constexpr UINT32 kLargestWidth = 0x7FFFFFFF;

constexpr CHAR8 kLowerDigits[] = "0123456789abcdef";

constexpr CHAR8 kNameLayout[] = "%s";
constexpr CHAR8 kUnnamedStatusLayout[] = "%s(%X)";
constexpr CHAR8 kUnnamedStatusText[] = "Status Code";
constexpr CHAR8 kGuidLayout[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";

// Status names as fixed-width rows, so that a row number maps directly to its name.
constexpr CHAR8 kSuccessName[] = "EFI_SUCCESS";

// Plain errors (bit 63 set, bits 62 and 61 clear); row n - 1 holds index n. Rows 31 to 33 are
// defined status codes and are named like the others.
constexpr CHAR8 kPlainErrorNames[][25] = {
    "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",  "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",   "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",        "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",          "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",         "EFI_TIMEOUT",
    "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",    "EFI_ABORTED",
    "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",         "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",         "EFI_UNDEFINED_29",       "EFI_UNDEFINED_30",
    "EFI_END_OF_FILE",          "EFI_INVALID_LANGUAGE",   "EFI_COMPROMISED_DATA",
};

// Bits 63 and 61 set; row n holds index n.
constexpr CHAR8 kClassANames[][25] = {
    "EFI_INTERRUPT_PENDING",
    "EFI_REQUEST_UNLOAD_IMAGE",
    "EFI_NOT_AVAILABLE_YET",
};

// Bits 63 and 62 set, bit 61 clear; row n - 1 holds index n.
constexpr CHAR8 kClassCNames[][25] = {
    "EFI_DBE_EOF",
    "EFI_DBE_BOF",
};

// Bits 63 and 61 clear; row n - 1 holds status n.
constexpr CHAR8 kWarningNames[][26] = {
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
};

// Bit 61 set, bit 63 clear; row n holds index n.
constexpr CHAR8 kInterruptSourceWarningNames[][35] = {
    "EFI_WARN_INTERRUPT_SOURCE_PENDING",
    "EFI_WARN_INTERRUPT_SOURCE_QUIESCED",
};

template <typename Table>
constexpr UINT64 RowCount(const Table &Rows) {
  return sizeof(Rows) / sizeof(Rows[0]);
}

CHAR8 ToUpper(CHAR8 Character) {
  return (Character >= 'a' && Character <= 'z') ? (CHAR8)(Character - 'a' + 'A') : Character;
}

// The destination and its room. Size counts the terminator; 0 means no limit.
struct CompactOutput {
  CHAR8 *Destination;
  UINTN Size;
  UINTN Written;

  BOOLEAN Full() const { return Size != 0 && Written >= Size - 1; }
  void Put(CHAR8 Character) {
    if (!Full()) Destination[Written++] = Character;
  }
  CHAR8 *Position() const { return Destination + Written; }
  // Size for a nested call writing at Position(): the room left, terminator included.
  UINTN RoomLeft() const { return Size == 0 ? 0 : Size - Written; }
  // Takes over what a nested call wrote at Position().
  void Advance(INT64 Count) {
    if (Count > 0) Written += (UINTN)Count;
  }
  void Terminate() { Destination[Written] = 0; }
};

// One conversion as read from the format.
struct CompactElement {
  CHAR8 Pad;
  UINT32 Width;
  BOOLEAN Long;
  CHAR8 Conversion;
  BOOLEAN Known;  // FALSE: Conversion is an ordinary character (or the end of the format)
};

BOOLEAN IsConversion(CHAR8 Character) {
  switch (Character) {
    case 's':
    case 'a':
    case 'S':
    case 'c':
    case 'g':
    case 'G':
    case 'r':
    case 'd':
    case 'i':
    case 'x':
    case 'X':
    case 'p':
      return TRUE;
    default:
      return FALSE;
  }
}

BOOLEAN IsLongConversion(CHAR8 Character) {
  switch (Character) {
    case 'd':
    case 'i':
    case 'x':
    case 'X':
    case 'p':
      return TRUE;
    default:
      return FALSE;
  }
}

// Reads pad flag, width, 'l' and the conversion character that follow a '%'. Returns the
// position of the conversion character.
const CHAR8 *ParseConversion(const CHAR8 *Cursor, ArgList *Args, CompactElement *Element) {
  Element->Pad = ' ';
  if (*Cursor == '0') {
    Element->Pad = '0';
    ++Cursor;
  }
  if (*Cursor == '*') {
    Element->Width = (UINT32)Args->NextSlot();
    ++Cursor;
  } else {
    Element->Width = (UINT32)TextToInt32(Cursor, &Cursor);
  }
  if (Element->Width > kLargestWidth) Element->Width = 0;

  Element->Long = FALSE;
  if (*Cursor == 'l') {
    Element->Long = IsLongConversion(Cursor[1]);
    ++Cursor;
    Element->Conversion = *Cursor;
    Element->Known = Element->Long;
    return Cursor;
  }
  Element->Conversion = *Cursor;
  Element->Known = IsConversion(*Cursor);
  return Cursor;
}

// A null string pointer prints nothing: the pointer is never read through.
void PutString8(CompactOutput *Out, const CHAR8 *Text) {
  if (Text == NULL) return;
  for (; *Text != 0 && !Out->Full(); ++Text) Out->Put(*Text);
}

void PutString16(CompactOutput *Out, const CHAR16 *Text) {
  if (Text == NULL) return;
  for (; *Text != 0 && !Out->Full(); ++Text) Out->Put((CHAR8)(*Text & 0xFF));
}

// A null GUID pointer prints nothing, like a null string.
void PutGuid(CompactOutput *Out, const EFI_GUID *Guid, BOOLEAN UpperCase) {
  if (Guid == NULL) return;
  CHAR8 *Start = Out->Position();
  INT64 Count =
      CompactPrintN(Start, Out->RoomLeft(), kGuidLayout, Guid->Data1, Guid->Data2, Guid->Data3,
                    Guid->Data4[0], Guid->Data4[1], Guid->Data4[2], Guid->Data4[3], Guid->Data4[4],
                    Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
  Out->Advance(Count);
  if (UpperCase) {
    for (CHAR8 *Cursor = Start; Cursor < Out->Position(); ++Cursor) *Cursor = ToUpper(*Cursor);
  }
}

void PutStatus(CompactOutput *Out, UINT64 Status) {
  const CHAR8 *Name = StatusName(Status);
  INT64 Count;
  if (Name != NULL) {
    Count = CompactPrintN(Out->Position(), Out->RoomLeft(), kNameLayout, Name);
  } else {
    Count = CompactPrintN(Out->Position(), Out->RoomLeft(), kUnnamedStatusLayout,
                          kUnnamedStatusText, Status);
  }
  Out->Advance(Count);
}

void PutNumber(CompactOutput *Out, const CompactElement &Element, UINT64 Slot) {
  BOOLEAN Is64 = Element.Long || Element.Conversion == 'p';
  INT64 Value = Is64 ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;
  UINTN Base = (Element.Conversion == 'd' || Element.Conversion == 'i') ? 10 : 16;
  BOOLEAN UpperCase = Element.Conversion == 'X' || Element.Conversion == 'p';

  CHAR8 Scratch[kCompactScratchSize];
  CHAR8 *Last = NumberToText(Value, Scratch, Base, Is64);
  UINT32 Length = (UINT32)(Last - Scratch + 1);
  for (CHAR8 *Low = Scratch, *High = Last; Low < High; ++Low, --High) {
    CHAR8 Swap = *Low;
    *Low = *High;
    *High = Swap;
  }
  // The pad characters stand in front of the whole number, sign included.
  for (UINT32 Padded = Length; Padded < Element.Width && !Out->Full(); ++Padded)
    Out->Put(Element.Pad);
  for (UINT32 Index = 0; Index < Length && !Out->Full(); ++Index) {
    Out->Put(UpperCase ? ToUpper(Scratch[Index]) : Scratch[Index]);
  }
}

void PutConversion(CompactOutput *Out, const CompactElement &Element, ArgList *Args) {
  switch (Element.Conversion) {
    case 's':
    case 'a':
      PutString8(Out, (const CHAR8 *)(UINTN)Args->NextSlot());
      break;
    case 'S':
      PutString16(Out, (const CHAR16 *)(UINTN)Args->NextSlot());
      break;
    case 'c':
      Out->Put((CHAR8)(Args->NextSlot() & 0xFF));
      break;
    case 'g':
    case 'G':
      PutGuid(Out, (const EFI_GUID *)(UINTN)Args->NextSlot(), Element.Conversion == 'G');
      break;
    case 'r':
      PutStatus(Out, Args->NextSlot());
      break;
    default:
      PutNumber(Out, Element, Args->NextSlot());
      break;
  }
}

// Handles one '%' element; Cursor stands behind the '%'. Returns where the walk resumes.
const CHAR8 *FormatElement(CompactOutput *Out, const CHAR8 *Cursor, ArgList *Args) {
  if (*Cursor == '%') {
    Out->Put('%');
    return Cursor + 1;
  }
  CompactElement Element;
  Cursor = ParseConversion(Cursor, Args, &Element);
  // A '%' at the very end of the format gives nothing and ends the walk.
  if (Element.Conversion == 0) return Cursor;
  if (Element.Known) {
    PutConversion(Out, Element, Args);
  } else {
    Out->Put(Element.Conversion);
  }
  return Cursor + 1;
}

}  // namespace

INT64 CompactPrintCore(CHAR8 *Destination, UINTN Size, const CHAR8 *Format, ArgList *Args) {
  if (Destination == NULL || Format == NULL) return -1;
  // A missing argument list reads like one with no arguments: every slot is 0.
  ArgList NoArguments = {kNoSlots, 0, 0};
  if (Args == NULL) Args = &NoArguments;

  CompactOutput Out = {Destination, Size, 0};
  const CHAR8 *Cursor = Format;
  while (*Cursor != 0 && !Out.Full()) {
    if (*Cursor != '%') {
      Out.Put(*Cursor++);
    } else {
      Cursor = FormatElement(&Out, Cursor + 1, Args);
    }
  }
  Out.Terminate();
  return (INT64)Out.Written;
}

CHAR8 *NumberToText(INT64 Value, CHAR8 *Scratch, UINTN Base, BOOLEAN Is64) {
  if (Scratch == NULL) return NULL;
  UINT64 Radix = (Base == 16) ? 16 : 10;
  BOOLEAN Negative = Value < 0;
  UINT64 Magnitude = (UINT64)Value;
  if (Negative) {
    if (Radix == 10) {
      Magnitude = 0 - Magnitude;  // also right for the smallest 64-bit value
    } else if (!Is64) {
      Magnitude &= 0xFFFFFFFFULL;
    }
  }
  CHAR8 *Cursor = Scratch;
  do {
    *Cursor++ = kLowerDigits[Magnitude % Radix];
    Magnitude /= Radix;
  } while (Magnitude != 0);
  if (Negative && Radix == 10) *Cursor++ = '-';
  *Cursor = 0;
  return Cursor - 1;
}

INT32 TextToInt32(const CHAR8 *Text, const CHAR8 **End) {
  if (Text == NULL) {
    if (End != NULL) *End = NULL;
    return 0;
  }
  while (*Text == ' ' || *Text == '\t') ++Text;
  BOOLEAN Negative = FALSE;
  if (*Text == '-') {
    Negative = TRUE;
    ++Text;
  }
  if (*Text == '+') ++Text;

  // Past 2^31 the result is saturated either way; holding the magnitude there keeps the
  // accumulation from overflowing however many digits follow.
  constexpr UINT64 kSaturated = 0x80000000ULL;
  UINT64 Magnitude = 0;
  for (; *Text >= '0' && *Text <= '9'; ++Text) {
    Magnitude = Magnitude * 10 + (UINT64)(*Text - '0');
    if (Magnitude > kSaturated) Magnitude = kSaturated;
  }
  if (End != NULL) *End = Text;

  if (Negative) {
    return (Magnitude >= kSaturated) ? (INT32)(-2147483647 - 1) : -(INT32)Magnitude;
  }
  return (Magnitude >= kSaturated) ? (INT32)2147483647 : (INT32)Magnitude;
}

const CHAR8 *StatusName(UINT64 Status) {
  if (Status == 0) return kSuccessName;
  UINT64 Index = Status & ~(kStatusBit63 | kStatusBit62 | kStatusBit61);
  if ((Status & kStatusBit63) != 0) {
    if ((Status & kStatusBit61) != 0) {
      return Index < RowCount(kClassANames) ? kClassANames[Index] : NULL;
    }
    if ((Status & kStatusBit62) != 0) {
      return (Index >= 1 && Index <= RowCount(kClassCNames)) ? kClassCNames[Index - 1] : NULL;
    }
    return (Index >= 1 && Index <= RowCount(kPlainErrorNames)) ? kPlainErrorNames[Index - 1] : NULL;
  }
  if ((Status & kStatusBit61) != 0) {
    return Index < RowCount(kInterruptSourceWarningNames) ? kInterruptSourceWarningNames[Index]
                                                          : NULL;
  }
  return (Status >= 1 && Status <= RowCount(kWarningNames)) ? kWarningNames[Status - 1] : NULL;
}

}  // namespace format_reference
