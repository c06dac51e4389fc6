// Frozen copy of the full print engine as it stood before its rework for speed, kept in namespace
// format_reference as the reference of the differential tests and fuzz targets. Host only; never
// part of an image. Do not change it: it defines the output the reworked code must match.
#include "format/reference/print_engine_reference.h"

namespace format_reference {

namespace {

// Backs the argument list of a call made without one: it has no slots, so every read gives 0.
constexpr UINT64 kNoSlots[1] = {0};

constexpr CHAR8 kDigits[] = "0123456789ABCDEF";

constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kLineEnd[] = "\r\n";
constexpr CHAR8 kCarriageReturn[] = "\r";
constexpr CHAR8 kGuidLayout[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr CHAR8 kTimeLayout[] = "%02d/%02d/%04d  %02d:%02d";
constexpr CHAR8 kUnnamedStatusLayout[] = "%08X";

constexpr UINT64 kErrorBit = 1ULL << 63;
constexpr UINT64 kLastNamedWarning = 5;
constexpr UINT64 kLastNamedError = 33;

// Statuses 0 to 5 take rows 0 to 5; error n (bit 63 set, index n) takes row 5 + n.
constexpr const CHAR8 *kStatusTexts[kPrintStatusTextCount] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

const CHAR8 *StatusText(UINT64 Status) {
  if ((Status & kErrorBit) == 0) {
    return Status <= kLastNamedWarning ? kStatusTexts[Status] : NULL;
  }
  UINT64 Index = Status & ~kErrorBit;
  if (Index >= 1 && Index <= kLastNamedError) return kStatusTexts[kLastNamedWarning + Index];
  return NULL;
}

// ---- Format reading ----------------------------------------------------------------------------

// Walks an 8-bit or a 16-bit format; a 16-bit character is stored low byte first and may sit at
// any address.
struct FormatReader {
  const UINT8 *Position;
  UINTN CharBytes;

  CHAR16 Current() const {
    if (CharBytes == 1) return Position[0];
    return (CHAR16)(Position[0] | (Position[1] << 8));
  }
  void Step() { Position += CharBytes; }
};

enum ElementKind {
  kPlainCharacter,  // a format character outside a conversion
  kConversion,      // '%', attributes and the conversion character
  kFormatEnd,       // '%' and attributes, then the end of the format
};

// One element of the format as parsed.
struct Element {
  ElementKind Kind;
  UINTN Flags;
  UINTN Width;
  UINTN Precision;
  CHAR16 Character;       // the plain character or the conversion character
  const CHAR8 *LineText;  // "\r\n" or "\r" when Character is a line end, else null
};

UINTN ReadDecimal(FormatReader *Reader) {
  UINTN Value = 0;
  for (CHAR16 Digit = Reader->Current(); Digit >= '0' && Digit <= '9'; Digit = Reader->Current()) {
    Value = Value * 10 + (UINTN)(Digit - '0');  // no overflow test: wraps like the slot would
    Reader->Step();
  }
  return Value;
}

// A line feed takes a carriage return behind it along; a carriage return takes a line feed.
// Both pairs, and a lone line feed, give "\r\n"; a lone carriage return stays "\r".
void TakeLineEnd(FormatReader *Reader, Element *Parsed) {
  if (Parsed->Character == '\n') {
    if (Reader->Current() == '\r') Reader->Step();
    Parsed->LineText = kLineEnd;
  } else if (Parsed->Character == '\r') {
    if (Reader->Current() == '\n') {
      Reader->Step();
      Parsed->LineText = kLineEnd;
    } else {
      Parsed->LineText = kCarriageReturn;
    }
  }
}

void SetWidthOrPrecision(Element *Parsed, UINTN Value) {
  if ((Parsed->Flags & kPrintPrecisionGiven) != 0) {
    Parsed->Precision = Value;
  } else {
    Parsed->Width = Value;
    Parsed->Flags |= kPrintPadToWidth;
  }
}

// Parses the element at the reader and leaves the reader on the next element (or on the zero
// character that ends the format).
Element ParseElement(FormatReader *Reader, UINTN CallerFlags, ArgList *Args) {
  Element Parsed = {kPlainCharacter, CallerFlags, 0, 1, 0, NULL};
  CHAR16 Character = Reader->Current();
  Reader->Step();
  if (Character != '%') {
    Parsed.Character = Character;
    TakeLineEnd(Reader, &Parsed);
    return Parsed;
  }
  for (;;) {
    Character = Reader->Current();
    switch (Character) {
      case '-':
        Parsed.Flags |= kPrintLeftJustify;
        break;
      case '+':
        Parsed.Flags |= kPrintSignPrefix;
        break;
      case ' ':
        Parsed.Flags |= kPrintBlankPrefix;
        break;
      case ',':
        Parsed.Flags |= kPrintGrouping;
        break;
      case 'l':
      case 'L':
        Parsed.Flags |= kPrintLong;
        break;
      case '.':
        Parsed.Flags |= kPrintPrecisionGiven;
        break;
      case '*':
        SetWidthOrPrecision(&Parsed, (UINTN)Args->NextSlot());
        break;
      case '0':
        if ((Parsed.Flags & kPrintPrecisionGiven) == 0) Parsed.Flags |= kPrintZeroFill;
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        SetWidthOrPrecision(&Parsed, ReadDecimal(Reader));
        continue;  // the reader already stands behind the number
      case 0:
        // The format ends inside the conversion: an empty text, and the walk stops here.
        Parsed.Kind = kFormatEnd;
        Parsed.Precision = 0;
        return Parsed;
      default:
        Parsed.Kind = kConversion;
        Parsed.Character = Character;
        Reader->Step();
        TakeLineEnd(Reader, &Parsed);
        return Parsed;
    }
    Reader->Step();
  }
}

// ---- Argument text ----------------------------------------------------------------------------

// The text of one element, ready to emit. Numbers are stored least significant digit first;
// Text then points at the most significant digit and is read backwards (kPrintReversed).
struct ElementText {
  UINTN Flags;
  UINTN Width;
  UINTN Precision;
  const UINT8 *Text;
  UINTN Count;   // numbers only: digits, separators and prefix
  CHAR8 Prefix;  // 0 for none
  BOOLEAN Grouping;
  BOOLEAN ZeroPadMode;
  UINTN GroupPosition;
};

ElementText StartText(const Element &Parsed) {
  return ElementText{Parsed.Flags, Parsed.Width, Parsed.Precision, NULL, 0, 0, FALSE, FALSE, 0};
}

void SetNarrowText(ElementText *Out, const CHAR8 *Text) {
  Out->Text = (const UINT8 *)Text;
  Out->Flags &= ~kPrintWideArgument;
}

void SetWideText(ElementText *Out, const VOID *Text) {
  Out->Text = (const UINT8 *)Text;
  Out->Flags |= kPrintWideArgument;
}

// A one-character 16-bit text kept in the value buffer.
void SetSingleCharacter(ElementText *Out, CHAR16 Character, CHAR8 *ValueBuffer) {
  ValueBuffer[0] = (CHAR8)(Character & 0xFF);
  ValueBuffer[1] = (CHAR8)(Character >> 8);
  ValueBuffer[2] = 0;
  ValueBuffer[3] = 0;
  SetWideText(Out, ValueBuffer);
}

void BuildStringText(ElementText *Out, CHAR16 Conversion, UINT64 Slot) {
  // Without a '.', the whole string is taken.
  if ((Out->Flags & kPrintPrecisionGiven) == 0) Out->Precision = 0;
  if (Slot == 0) {
    SetNarrowText(Out, kNullString);
  } else if (Conversion == 'a') {
    SetNarrowText(Out, (const CHAR8 *)(UINTN)Slot);
  } else {
    SetWideText(Out, (const VOID *)(UINTN)Slot);
  }
}

void BuildGuidText(ElementText *Out, const EFI_GUID *Guid, CHAR8 *ValueBuffer) {
  if (Guid == NULL) {
    SetNarrowText(Out, kNullGuid);
    return;
  }
  PrintToBuffer(ValueBuffer, kPrintValueBufferSize, 0, kGuidLayout, Guid->Data1, Guid->Data2,
                Guid->Data3, Guid->Data4[0], Guid->Data4[1], Guid->Data4[2], Guid->Data4[3],
                Guid->Data4[4], Guid->Data4[5], Guid->Data4[6], Guid->Data4[7]);
  SetNarrowText(Out, ValueBuffer);
}

void BuildTimeText(ElementText *Out, const EFI_TIME *Time, CHAR8 *ValueBuffer) {
  if (Time == NULL) {
    SetNarrowText(Out, kNullTime);
    return;
  }
  PrintToBuffer(ValueBuffer, kPrintValueBufferSize, 0, kTimeLayout, Time->Month, Time->Day,
                Time->Year, Time->Hour, Time->Minute);
  SetNarrowText(Out, ValueBuffer);
}

void BuildStatusText(ElementText *Out, UINT64 Status, CHAR8 *ValueBuffer) {
  const CHAR8 *Text = StatusText(Status);
  if (Text == NULL) {
    PrintToBuffer(ValueBuffer, kPrintValueBufferSize, 0, kUnnamedStatusLayout, Status);
    Text = ValueBuffer;
  }
  SetNarrowText(Out, Text);
}

// %p is %X of a 64-bit value without sign, blank or zero prefix given; %X is %x with zero fill;
// %x is a hexadecimal %u; %u is an unsigned %d.
UINTN AdjustNumericFlags(UINTN Flags, CHAR16 Conversion) {
  switch (Conversion) {
    case 'p':
      Flags &= ~(kPrintSignPrefix | kPrintBlankPrefix | kPrintZeroFill);
      Flags |= kPrintLong;
      [[fallthrough]];
    case 'X':
      Flags |= kPrintZeroFill;
      [[fallthrough]];
    case 'x':
      Flags |= kPrintHex;
      [[fallthrough]];
    case 'u':
      if ((Flags & kPrintHex) == 0) {
        Flags &= ~kPrintSignPrefix;
        Flags |= kPrintUnsigned;
      }
      break;
    default:
      break;
  }
  return Flags;
}

void BuildNumberText(ElementText *Out, CHAR16 Conversion, UINT64 Slot, CHAR8 *ValueBuffer) {
  Out->Flags = AdjustNumericFlags(Out->Flags, Conversion);
  UINTN Flags = Out->Flags;
  INT64 Value = (Flags & kPrintLong) != 0 ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;

  // The prefix is chosen before the base, so '%+x' keeps its '+'.
  if ((Flags & kPrintBlankPrefix) != 0) Out->Prefix = ' ';
  if ((Flags & kPrintSignPrefix) != 0) Out->Prefix = '+';
  Out->Grouping = (Flags & kPrintGrouping) != 0;

  UINT64 Magnitude = (UINT64)Value;
  UINT64 Base;
  if ((Flags & kPrintHex) != 0) {
    Base = 16;
    Out->Grouping = FALSE;
    if ((Flags & kPrintLong) == 0 && Value < 0) Magnitude &= 0xFFFFFFFFULL;
  } else {
    Base = 10;
    if (Out->Grouping) {
      Flags &= ~kPrintZeroFill;
      Out->Precision = 1;
    }
    if (Value < 0 && (Flags & kPrintUnsigned) == 0) {
      Out->Prefix = '-';
      Flags |= kPrintSignPrefix;
      Magnitude = 0 - Magnitude;  // two's complement: the smallest 64-bit value stays exact
    } else if ((Flags & kPrintUnsigned) != 0 && (Flags & kPrintLong) == 0) {
      Magnitude &= 0xFFFFFFFFULL;
    }
  }

  BOOLEAN IsZero = Magnitude == 0;
  UINTN Digits = 0;
  do {
    ValueBuffer[Digits++] = kDigits[Magnitude % Base];
    Magnitude /= Base;
  } while (Magnitude != 0);

  UINTN Count = Digits;
  if (IsZero && Out->Precision == 0) Count = 0;
  Out->GroupPosition = (3 - Count % 3) % 3;
  if (Out->Grouping && Count > 0) Count += (Count - 1) / 3;
  if (Out->Prefix != 0) {
    ++Count;
    ++Out->Precision;
  }
  Out->Count = Count;
  Out->Text = (const UINT8 *)&ValueBuffer[Digits - 1];
  Flags |= kPrintReversed;
  Out->ZeroPadMode = TRUE;
  if ((Flags & (kPrintZeroFill | kPrintLeftJustify | kPrintPadToWidth | kPrintPrecisionGiven)) ==
      (kPrintZeroFill | kPrintPadToWidth)) {
    Out->Precision = Out->Width;
  }
  Out->Flags = Flags;
}

ElementText BuildText(const Element &Parsed, ArgList *Args, CHAR8 *ValueBuffer) {
  ElementText Out = StartText(Parsed);
  if (Parsed.Kind == kFormatEnd) {
    SetNarrowText(&Out, "");
    return Out;
  }
  if (Parsed.LineText != NULL) {
    SetNarrowText(&Out, Parsed.LineText);
    return Out;
  }
  if (Parsed.Kind == kPlainCharacter) {
    SetSingleCharacter(&Out, Parsed.Character, ValueBuffer);
    return Out;
  }
  switch (Parsed.Character) {
    case 'a':
    case 's':
    case 'S':
      BuildStringText(&Out, Parsed.Character, Args->NextSlot());
      break;
    case 'c':
      SetSingleCharacter(&Out, (CHAR16)(Args->NextSlot() & 0xFFFF), ValueBuffer);
      break;
    case 'g':
      BuildGuidText(&Out, (const EFI_GUID *)(UINTN)Args->NextSlot(), ValueBuffer);
      break;
    case 't':
      BuildTimeText(&Out, (const EFI_TIME *)(UINTN)Args->NextSlot(), ValueBuffer);
      break;
    case 'r':
      BuildStatusText(&Out, Args->NextSlot(), ValueBuffer);
      break;
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      BuildNumberText(&Out, Parsed.Character, Args->NextSlot(), ValueBuffer);
      break;
    default:
      // Not a conversion ('%' included): the character itself.
      SetSingleCharacter(&Out, Parsed.Character, ValueBuffer);
      break;
  }
  return Out;
}

// ---- Output ------------------------------------------------------------------------------------

// Reads an argument text one character at a time: 8-bit or 16-bit, forwards or (numbers)
// backwards.
struct TextCursor {
  const UINT8 *Position;
  BOOLEAN Wide;
  BOOLEAN Reversed;

  CHAR16 Next() {
    if (Reversed) return *Position--;
    if (!Wide) return *Position++;
    CHAR16 Character = (CHAR16)(Position[0] | (Position[1] << 8));
    Position += 2;
    return Character;
  }
};

// Characters of a text up to its zero character, and never beyond Limit.
UINTN TextLength(const UINT8 *Text, BOOLEAN Wide, UINTN Limit) {
  UINTN Length = 0;
  if (Wide) {
    while (Length < Limit && (Text[2 * Length] | Text[2 * Length + 1]) != 0) ++Length;
  } else {
    while (Length < Limit && Text[Length] != 0) ++Length;
  }
  return Length;
}

// Owns the output: its position, its end (one character short of the buffer's end, so the
// terminator always fits), the output character width and the count of count-only mode.
struct Writer {
  CHAR8 *Start;  // null when there is no buffer (count-only with Size 0)
  CHAR8 *Position;
  CHAR8 *End;
  UINTN Step;
  BOOLEAN CountOnly;
  UINTN Count;

  BOOLEAN HasRoom() const { return Start == NULL || Position < End; }
  void Emit(INTN Repeat, CHAR16 Character) {
    if (Repeat <= 0) return;
    if (CountOnly) {
      Count += (UINTN)Repeat;
    } else {
      Position = FillChars(Position, End, Repeat, Character, Step);
    }
  }
  UINTN Finish() {
    if (CountOnly) return Count;
    for (UINTN Byte = 0; Byte < Step; ++Byte) Position[Byte] = 0;
    return (UINTN)(Position - Start) / Step;
  }
};

void EmitCharacters(Writer *Out, const ElementText &Text, UINTN Count) {
  TextCursor Cursor = {Text.Text, (Text.Flags & kPrintWideArgument) != 0,
                       (Text.Flags & kPrintReversed) != 0};
  UINTN Index = (Text.Prefix != 0) ? 1 : 0;  // the prefix was counted in Count
  UINTN GroupPosition = Text.GroupPosition;
  while (Index < Count && Out->HasRoom()) {
    Out->Emit(1, Cursor.Next());
    ++Index;
    if (Text.Grouping && ++GroupPosition == 3) {
      GroupPosition = 0;
      ++Index;
      if (Index < Count) Out->Emit(1, ',');
    }
  }
}

void EmitElement(Writer *Out, const ElementText &Text) {
  UINTN Count = Text.Count;
  if ((Text.Flags & kPrintReversed) == 0) {
    UINTN Limit = (Text.Flags & kPrintPrecisionGiven) != 0 ? Text.Precision : (UINTN)-1;
    Count = TextLength(Text.Text, (Text.Flags & kPrintWideArgument) != 0, Limit);
  }
  UINTN Precision = Text.Precision > Count ? Text.Precision : Count;
  BOOLEAN PadToWidth = (Text.Flags & kPrintPadToWidth) != 0;
  BOOLEAN LeftJustify = (Text.Flags & kPrintLeftJustify) != 0;
  // A width below the text's length gives a negative run, which emits nothing.
  INTN WidthPad = (INTN)(Text.Width - Precision);
  INTN PrecisionPad = (INTN)(Precision - Count);

  if (PadToWidth && !LeftJustify) Out->Emit(WidthPad, ' ');
  if (Text.ZeroPadMode) {
    if (Text.Prefix != 0) Out->Emit(1, (UINT8)Text.Prefix);
    Out->Emit(PrecisionPad, '0');
  } else {
    Out->Emit(PrecisionPad, ' ');
    if (Text.Prefix != 0) Out->Emit(1, (UINT8)Text.Prefix);
  }
  EmitCharacters(Out, Text, Count);
  if (PadToWidth && LeftJustify) Out->Emit(WidthPad, ' ');
}

Writer StartWriter(VOID *Buffer, UINTN Size, UINTN Flags) {
  Writer Out;
  Out.Step = (Flags & kPrintWideOutput) != 0 ? 2 : 1;
  Out.CountOnly = (Flags & kPrintCountOnly) != 0;
  Out.Count = 0;
  // Count-only with Size 0 ignores the buffer; count-only without a buffer counts without limit.
  if (Size > 0 && Buffer != NULL) {
    Out.Start = (CHAR8 *)Buffer;
    Out.End = Out.Start + (Size - 1) * Out.Step;
  } else {
    Out.Start = NULL;
    Out.End = NULL;
  }
  Out.Position = Out.Start;
  return Out;
}

BOOLEAN RefusesCall(VOID *Buffer, UINTN Size, UINTN Flags, const VOID *Format) {
  BOOLEAN CountOnly = (Flags & kPrintCountOnly) != 0;
  if (Size > 0 && !CountOnly && Buffer == NULL) return TRUE;
  if ((Size > 0 || CountOnly) && Format == NULL) return TRUE;
  if (Size > kPrintMaxLength) return TRUE;
  UINTN FormatLength = (Flags & kPrintWideFormat) != 0 ? BoundedWideLength((const CHAR16 *)Format)
                                                       : BoundedAsciiLength((const CHAR8 *)Format);
  if (FormatLength > kPrintMaxLength) return TRUE;
  if (!CountOnly && Size == 0) return TRUE;
  return FALSE;
}

}  // namespace

UINTN PrintEngine(VOID *Buffer, UINTN Size, UINTN Flags, const VOID *Format, ArgList *Args) {
  if (RefusesCall(Buffer, Size, Flags, Format)) return 0;
  Flags &= kPrintCallerFlags;
  // A missing argument list reads like one with no arguments: every slot is 0.
  ArgList NoArguments = {kNoSlots, 0, 0};
  if (Args == NULL) Args = &NoArguments;

  Writer Out = StartWriter(Buffer, Size, Flags);
  FormatReader Reader = {(const UINT8 *)Format, (Flags & kPrintWideFormat) != 0 ? (UINTN)2 : 1};

  CHAR8 ValueBuffer[kPrintValueBufferSize];
  while (Reader.Current() != 0 && Out.HasRoom()) {
    Element Parsed = ParseElement(&Reader, Flags, Args);
    ElementText Text = BuildText(Parsed, Args, ValueBuffer);
    EmitElement(&Out, Text);
  }
  return Out.Finish();
}

UINTN PrintToBufferVa(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ArgList *Args) {
  return PrintEngine(Buffer, Size, 0, Format, Args);
}

CHAR8 *FillChars(CHAR8 *Buffer, const CHAR8 *End, INTN Count, CHAR16 Character, UINTN Step) {
  UINTN Stride = (Step == 2) ? 2 : 1;
  // Only whole characters are written: a 16-bit character never straddles End.
  for (; Count > 0 && Buffer < End && (UINTN)(End - Buffer) >= Stride; --Count) {
    Buffer[0] = (CHAR8)(Character & 0xFF);
    if (Stride == 2) Buffer[1] = (CHAR8)(Character >> 8);
    Buffer += Stride;
  }
  return Buffer;
}

UINTN BoundedAsciiLength(const CHAR8 *Text) {
  if (Text == NULL) return 0;
  for (UINTN Length = 0; Length <= kPrintMaxLength; ++Length) {
    if (Text[Length] == 0) return Length;
  }
  return kPrintMaxLength + 1;
}

UINTN BoundedWideLength(const CHAR16 *Text) {
  if (Text == NULL) return 0;
  // Read byte by byte: a 16-bit format may sit at an odd address.
  const UINT8 *Bytes = (const UINT8 *)Text;
  for (UINTN Length = 0; Length <= kPrintMaxLength; ++Length) {
    if ((Bytes[2 * Length] | Bytes[2 * Length + 1]) == 0) return Length;
  }
  return kPrintMaxLength + 1;
}

}  // namespace format_reference
