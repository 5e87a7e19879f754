#!/usr/bin/env python3
"""Cross-checks the platform layer's EVTX reader against independent readers.

usage: compare_readers.py EVTX_DUMP FILE [--reader evtxexport|python-evtx|both]
       [--expect-damage]

EVTX_DUMP is the test program that prints what the layer reads. The layer's
events and the reference reader's events must be the same records (same
EventRecordIDs) with the same XML: the same elements, attributes and values.
Values are compared after normalisation only where the readers legitimately
differ in presentation: numbers (0x3e7 and 0x00000000000003e7, 4 and 0x4),
surrounding white space, and the timestamps' digits. Exit status 0 when they
agree, 1 with a report of the first differences otherwise, 77 when the
reference reader is not installed (ctest counts that as skipped).
"""
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = '{http://schemas.microsoft.com/win/2004/08/events/event}'


def raw_value(text):
    text = re.sub(r'[\x00-\x08\x0b\x0c\x0e-\x1f]', '', text or '')
    return re.sub(r'\s+', ' ', text.strip())


def norm_value(text):
    t = (text or '').strip()
    t = re.sub(r'\s+', ' ', t)
    if t in ('True', 'False'):
        return t.lower()
    if re.fullmatch(r'-?\d+', t):
        return str(int(t))
    if re.fullmatch(r'0[xX][0-9a-fA-F]+', t):
        return str(int(t, 16))
    m = re.fullmatch(r'(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d)(\.\d+)?Z?', t)
    if m:
        frac = (m.group(2) or '.0')[1:]
        frac = (frac + '0000000')[:7]
        return m.group(1).replace(' ', 'T') + '.' + frac
    if re.fullmatch(r'\{[0-9a-fA-F-]{36}\}', t):
        return t.upper()
    return t


TIME_RE = re.compile(r'(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{7})')


def evtxexport_signed(mine, ref):
    # evtxexport prints a negative integer as a minus sign followed by the
    # value's low bits without the sign bit (-5 as an 8-bit value gives
    # -123); accept that form for the same value.
    if not (re.fullmatch(r'-\d+', mine) and re.fullmatch(r'-\d+', ref)):
        return False
    v = int(mine)
    for bits in (8, 16, 32, 64):
        if -(1 << (bits - 1)) <= v and -((v & ((1 << bits) - 1)) & ((1 << (bits - 1)) - 1)) == int(ref):
            return True
    return False


def python_evtx_binary(mine, ref):
    # python-evtx shows binary values in base64.
    import base64
    import binascii
    if not re.fullmatch(r'[0-9A-Fa-f]+', mine) or not re.fullmatch(r'[A-Za-z0-9+/]+=*', ref):
        return False
    try:
        return base64.b64decode(ref, validate=True).hex().upper() == mine.upper()
    except (binascii.Error, ValueError):
        return False


def same_value(a, b):
    if a == b or evtxexport_signed(a, b) or python_evtx_binary(a, b):
        return True
    a, b = norm_value(a), norm_value(b)
    if a == b:
        return True
    # python-evtx goes through floating point for times: allow 5 us.
    ma, mb = TIME_RE.fullmatch(a), TIME_RE.fullmatch(b)
    if ma and mb and ma.group(1) == mb.group(1):
        return abs(int(ma.group(2)) - int(mb.group(2))) <= 50
    return False


def same_node(x, y):
    if x[0] != y[0] or len(x[1]) != len(y[1]) or not same_value(x[2], y[2]):
        return False
    return all(k1 == k2 and same_value(v1, v2) for (k1, v1), (k2, v2) in zip(x[1], y[1]))


def flatten(elem, path, out):
    tag = elem.tag.replace(NS, '')
    p = path + '/' + tag
    # An attribute without a value is left out by some readers, kept empty
    # by others.
    attrs = sorted((k, raw_value(v)) for k, v in elem.attrib.items()
                   if not k.startswith('{') and v != '')
    out.append((p, tuple(attrs), raw_value(elem.text)))
    for child in elem:
        flatten(child, p, out)
        if child.tail and child.tail.strip():
            out.append((p + '#tail', (), raw_value(child.tail)))


def parse_events(xml_blocks):
    events = {}
    for block in xml_blocks:
        # Control characters (found in real string values) are not XML.
        block = re.sub(r'[\x00-\x08\x0b\x0c\x0e-\x1f]', '', block)
        try:
            root = ET.fromstring(block)
        except ET.ParseError as e:
            raise SystemExit('unparsable XML (%s):\n%s' % (e, block[:2000]))
        rid = root.find(NS + 'System/' + NS + 'EventRecordID')
        if rid is None:
            rid = root.find('System/EventRecordID')
        flat = []
        flatten(root, '', flat)
        events.setdefault(int(rid.text), []).append((flat, root))
    return events


# The typed system values the layer renders, by index: where the event's
# XML shows them and the type they must have.
SYSTEM = [
    ('System/Provider', 'Name', 1), ('System/Provider', 'Guid', 15), ('System/EventID', None, 6),
    ('System/EventID', 'Qualifiers', 6), ('System/Level', None, 4), ('System/Task', None, 6),
    ('System/Opcode', None, 4), ('System/Keywords', None, 21), ('System/TimeCreated', 'SystemTime', 17),
    ('System/EventRecordID', None, 10), ('System/Correlation', 'ActivityID', 15),
    ('System/Correlation', 'RelatedActivityID', 15), ('System/Execution', 'ProcessID', 8),
    ('System/Execution', 'ThreadID', 8), ('System/Channel', None, 1), ('System/Computer', None, 1),
    ('System/Security', 'UserID', 19), ('System/Version', None, 4),
]


def typed_lines(lines, kind):
    out = []
    for line in lines:
        parts = line.rstrip('\n').split(' ', 3)
        out.append((int(parts[2]), parts[3] if len(parts) > 3 else ''))
    return out


def ours(dump, path):
    out = subprocess.run([dump, path], check=True, capture_output=True).stdout.decode('utf-8', 'replace')
    blocks, damage, cur, typed = [], [], None, {}
    for line in out.splitlines(keepends=True):
        if line.startswith('@record '):
            if cur is not None:
                blocks.append(''.join(cur))
            cur = []
            rid = int(line.split()[1])
            typed.setdefault(rid, []).append({'sys': [], 'user': []})
        elif line.startswith('!damage '):
            damage.append(line.strip())
        elif line.startswith('#sys '):
            typed[rid][-1]['sys'].append(line)
        elif line.startswith('#user '):
            typed[rid][-1]['user'].append(line)
        elif cur is not None:
            cur.append(line)
    if cur is not None:
        blocks.append(''.join(cur))
    return parse_events(blocks), damage, typed


def check_typed(name, typed, ref):
    """The layer's typed system and user values against the reference's XML."""
    problems = []
    for rid, ref_list in ref.items():
        for k, (flat, root) in enumerate(ref_list):
            if rid not in typed or k >= len(typed[rid]):
                problems.append('%s: record %d has no typed values' % (name, rid))
                continue
            sysv = typed_lines(typed[rid][k]['sys'], 'sys')
            if len(sysv) != len(SYSTEM):
                problems.append('%s: record %d: %d system values' % (name, rid, len(sysv)))
                continue
            for i, (path, attr, want_type) in enumerate(SYSTEM):
                el = find(root, path)
                text = None if el is None else (el.get(attr) if attr else el.text)
                if text is not None and text.strip() == '':
                    text = None
                got_type, got_text = sysv[i]
                if text is None:
                    if got_type != 0 and i != 9:
                        problems.append('%s: record %d system value %d: %r where the XML has none' % (name, rid, i, got_text))
                    continue
                if got_type != want_type or not same_value(got_text, raw_value(text)):
                    problems.append('%s: record %d system value %d: type %d %r, XML %r' % (name, rid, i, got_type, got_text, text))
            data = find(root, 'EventData')
            if data is not None:
                want = [raw_value(d.text) for d in data if d.tag.replace(NS, '') == 'Data']
                got = [raw_value(t) for _, t in typed_lines(typed[rid][k]['user'], 'user')]
                if len(want) != len(got) or not all(same_value(a, b) for a, b in zip(got, want)):
                    problems.append('%s: record %d user values %r, XML %r' % (name, rid, got[:5], want[:5]))
            if len(problems) > 10:
                return problems
    return problems


def find(root, path):
    el = root
    for part in path.split('/'):
        nxt = None
        for child in el:
            if child.tag.replace(NS, '') == part:
                nxt = child
                break
        if nxt is None:
            return None
        el = nxt
    return el


def evtxexport(path):
    out = subprocess.run(['evtxexport', '-f', 'xml', path], capture_output=True).stdout
    text = out.decode('utf-8', 'replace')
    blocks = re.findall(r'<Event[ >].*?</Event>', text, re.S)
    return parse_events(blocks)


def python_evtx(path):
    from Evtx.Evtx import Evtx
    blocks = []
    with Evtx(path) as log:
        for rec in log.records():
            blocks.append(rec.xml())
    return parse_events(blocks)


def compare(name, mine, ref):
    problems = []
    if sorted(mine) != sorted(ref):
        only_mine = sorted(set(mine) - set(ref))[:10]
        only_ref = sorted(set(ref) - set(mine))[:10]
        problems.append('%s: records differ: only the layer %s, only %s %s (counts %d / %d)' %
                        (name, only_mine, name, only_ref, len(mine), len(ref)))
    for rid in sorted(set(mine) & set(ref)):
        a, b = mine[rid], ref[rid]
        if len(a) != len(b):
            problems.append('%s: record %d appears %d / %d times' % (name, rid, len(a), len(b)))
            continue
        for (x, _), (y, _) in zip(a, b):
            if len(x) != len(y) or not all(same_node(u, v) for u, v in zip(x, y)):
                for i, (u, v) in enumerate(zip(x, y)):
                    if not same_node(u, v):
                        problems.append('%s: record %d differs at %s:\n  layer: %r\n  ref:   %r' % (name, rid, u[0], u, v))
                        break
                else:
                    problems.append('%s: record %d: %d / %d nodes' % (name, rid, len(x), len(y)))
        if len(problems) > 10:
            break
    return problems


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        print(__doc__)
        return 2
    dump, path = args[0], args[1]
    reader = 'evtxexport'
    if '--reader' in args:
        reader = args[args.index('--reader') + 1]
    expect_damage = '--expect-damage' in args
    if '--generate' in args:
        # --generate WRITER COUNT MAX_SIZE: FILE is written first.
        i = args.index('--generate')
        writer, count, max_size = args[i + 1], args[i + 2], args[i + 3]
        import os
        if os.path.exists(path):
            os.unlink(path)
        subprocess.run([writer, path, count, max_size], check=True)
    import os
    if not os.path.exists(path):
        print('%s is absent' % path)
        return 77
    mine, damage, typed = ours(dump, path)
    problems = []
    ran = False
    if reader in ('evtxexport', 'both'):
        if shutil.which('evtxexport') is None:
            print('evtxexport is not installed')
            return 77
        ref = evtxexport(path)
        problems += compare('evtxexport', mine, ref)
        problems += check_typed('evtxexport', typed, ref)
        ran = True
    if reader in ('python-evtx', 'both'):
        try:
            import Evtx.Evtx  # noqa: F401
        except ImportError:
            print('python3-evtx is not installed')
            return 77
        ref = python_evtx(path)
        problems += compare('python-evtx', mine, ref)
        problems += check_typed('python-evtx', typed, ref)
        ran = True
    if not ran:
        print('unknown reader %s' % reader)
        return 2
    if expect_damage and not damage:
        problems.append('the file is damaged but the layer reported nothing')
    if not expect_damage and damage:
        problems.append('the layer reported damage: %s' % damage[:5])
    for p in problems:
        print(p)
    print('%s: %d records, %d damage reports, %s' % (path, len(mine), len(damage),
                                                       'OK' if not problems else 'DIFFERENT'))
    return 0 if not problems else 1


if __name__ == '__main__':
    sys.exit(main())
