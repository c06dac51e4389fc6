"""Run inside gdb (source FILE) on a boardsim --gdb session: stops the processor again and again
through the whole run (monitor stop-at) and compares gdb's backtrace at each stop with the shadow
call stack the emulator kept (monitor calls): every frame's program counter and the start of
its function, inlined frames aside (they share their caller's frame). The stops are sampled:
every instruction at first, then more sparsely in a function the more often it was seen (one in
N + 1 after 32 N stops in it), so
that a busy wait of thousands of rounds costs a few stops while every function that runs is
stopped in, prologue, body and epilogue. Prints one line "frames: N stops, M functions, K
mismatches" and the first mismatches."""
import re

import gdb

MOST_STRIDE = 4096


def position():
    text = gdb.execute("monitor icount", to_string=True)
    return int(re.search(r"(\d+) instructions", text).group(1))


def start_of(frame):
    function = frame.function()
    if function is None:
        return frame.name() or "??"
    return int(function.value().address)


def gdb_frames():
    frames, frame = [], gdb.newest_frame()
    while frame is not None:
        if frame.type() != gdb.INLINE_FRAME:
            frames.append((frame.pc(), start_of(frame)))
        frame = frame.older()
    return frames


def shadow_frames():
    text = gdb.execute("monitor calls", to_string=True)
    return [(int(m.group(1), 16), m.group(2) if m.group(2) == "platform" else int(m.group(3), 16))
            for m in re.finditer(r"#\d+ 0x([0-9a-f]+) in (\S+) \(0x([0-9a-f]+)\)", text)], text


seen, mismatches, stops = {}, [], 0
at = position()
while True:
    try:
        shadow, text = shadow_frames()
        ours = gdb_frames()
    except gdb.error:
        break
    stops += 1
    at = position()  # a stop asked for in the platform's stub page comes at the next instruction
    innermost = shadow[0][1] if shadow else None
    seen[innermost] = seen.get(innermost, 0) + 1
    if ours != shadow:
        bt = gdb.execute("bt", to_string=True)
        mismatches.append(f"at instruction {at}:\n  gdb:    {bt.strip()}\n  shadow: {text.strip()}")
    at += min(MOST_STRIDE, 1 + seen[innermost] // 32)
    try:
        gdb.execute(f"monitor stop-at {at}", to_string=True)
        gdb.execute("continue", to_string=True)
    except gdb.error:
        break
    if not gdb.selected_inferior().pid:
        break
print(f"frames: {stops} stops, {len(seen)} functions, {len(mismatches)} mismatches")
for m in mismatches[:5]:
    print(m)
