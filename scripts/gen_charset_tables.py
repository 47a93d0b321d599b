#!/usr/bin/env python3
"""Prints the single-byte character-set tables of util/ztTranslator.cpp.

Each named set is mapped to the Windows code page of its script (1250 for the Latin-2 set,
1251 for the Cyrillic ones): a byte goes to the byte of the same character on the other side;
a character the other side lacks goes to the first of its approximations below that the other
side has, else to a blank. Bytes 0-127 are the same on both sides and are not printed.

The undefined bytes of Windows-1250 and Windows-1251 stand for the C1 control of the same value
(as the system's own conversions treat them), so those code pages cover all 256 bytes.

Run it and paste its output between "clang-format off" and "clang-format on" in
util/ztTranslator.cpp.
"""
import unicodedata

LOCAL = {"cp1250": "Windows1250", "cp1251": "Windows1251"}

# (table name in the C++ file, Python codec of the named set, local code page)
SETS = [
    ("Iso88592", "iso8859_2", "cp1250"),
    ("Ibm866", "cp866", "cp1251"),
    ("Iso88595", "iso8859_5", "cp1251"),
    ("Koi8R", "koi8_r", "cp1251"),
    ("Koi8U", "koi8_u", "cp1251"),
    ("MacCyrillic", "mac_cyrillic", "cp1251"),
]

# A character missing on the other side: candidates in order of preference.
APPROX = {
    # Punctuation and symbols of the Windows code pages.
    "\u201a": ",", "\u201e": '"', "\u2026": ".", "\u2020": "+", "\u2021": "+", "\u20ac": "E",
    "\u2030": "%", "\u2039": "<", "\u203a": ">", "\u2018": "'", "\u2019": "'", "\u201c": '"',
    "\u201d": '"', "\u2022": ["\u00b7", "\u2219", "*"], "\u2013": "-", "\u2014": "-",
    "\u00a6": "|", "\u00a9": "c", "\u00ab": '"', "\u00bb": '"', "\u00ac": "-", "\u00ad": "-",
    "\u00ae": "R", "\u00b1": "+", "\u00b5": "u", "\u00b7": ["\u2219", "\u2022", "."],
    "\u00b0": "o", "\u2116": "N", "\u00a3": "L", "\u0192": "f",
    # Mathematical signs of the DOS, KOI8 and Mac sets.
    "\u2219": ["\u00b7", "\u2022", "."], "\u221a": "V", "\u2248": "~", "\u2264": "<",
    "\u2265": ">", "\u00b2": "2", "\u00f7": ":",
    # Cyrillic letters of other languages: the nearest letter of the other set.
    "\u0402": "\u0414", "\u0452": "\u0434",  # Dje -> De
    "\u0403": "\u0413", "\u0453": "\u0433",  # Gje -> Ghe
    "\u0490": "\u0413", "\u0491": "\u0433",  # Ghe with upturn -> Ghe
    "\u0409": "\u041b", "\u0459": "\u043b",  # Lje -> El
    "\u040a": "\u041d", "\u045a": "\u043d",  # Nje -> En
    "\u040c": "\u041a", "\u045c": "\u043a",  # Kje -> Ka
    "\u040b": "\u0427", "\u045b": "\u0447",  # Tshe -> Che
    "\u040f": "\u0426", "\u045f": "\u0446",  # Dzhe -> Tse
    "\u040e": "\u0423", "\u045e": "\u0443",  # short U -> U
    "\u0404": "\u0415", "\u0454": "\u0435",  # Ukrainian Ie -> Ie
    "\u0406": "I", "\u0456": "i",            # Byelorussian-Ukrainian I -> Latin I
    "\u0407": ["\u0406", "I"], "\u0457": ["\u0456", "i"],  # Yi -> I
    "\u0408": "J", "\u0458": "j",            # Je -> Latin J
    "\u0405": "S", "\u0455": "s",            # Dze -> Latin S
}


def box_drawing(ch):
    """Box-drawing and block characters: lines become - = |, joints +, blocks #."""
    name = unicodedata.name(ch, "")
    if name.startswith("BOX DRAWINGS"):
        parts = name.split()
        if "VERTICAL" in parts and len(parts) == 4:
            return "|"
        if "HORIZONTAL" in parts and len(parts) == 4:
            return "=" if "DOUBLE" in parts else "-"
        return "+"
    if "SHADE" in name or "BLOCK" in name or name == "BLACK SQUARE":
        return "#"
    return None


def char_of(codec, byte):
    try:
        return bytes([byte]).decode(codec)
    except UnicodeDecodeError:
        return chr(byte)  # undefined byte of a Windows code page: the C1 control


def byte_of(codec, ch):
    for b in range(256):
        if char_of(codec, b) == ch:
            return b
    return None


def approximate(codec, ch):
    candidates = APPROX.get(ch) or box_drawing(ch) or []
    for c in candidates if isinstance(candidates, list) else [candidates]:
        b = byte_of(codec, c)
        if b is not None:
            return b
    return 0x20


def table(source, target):
    result = []
    for b in range(128, 256):
        ch = char_of(source, b)
        t = byte_of(target, ch)
        result.append(t if t is not None else approximate(target, ch))
    return result


def print_bytes(name, values):
    print(f"constexpr TztHighHalf {name} = {{")
    for i in range(0, 128, 16):
        print("    " + ", ".join(f"0x{v:02X}" for v in values[i:i + 16]) + ",")
    print("};")


def main():
    for codec, name in LOCAL.items():
        print(f"constexpr TztUnicodeHighHalf {name}Chars = {{")
        units = [ord(char_of(codec, b)) for b in range(128, 256)]
        for i in range(0, 128, 8):
            print("    " + ", ".join(f"0x{u:04X}" for u in units[i:i + 8]) + ",")
        print("};")
    for name, codec, local in SETS:
        print_bytes(f"{name}DecodeHigh", table(codec, local))
        print_bytes(f"{name}EncodeHigh", table(local, codec))


if __name__ == "__main__":
    main()
