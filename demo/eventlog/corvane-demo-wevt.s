# The event definitions of the demo publisher "Corvane-Demo" (scripts/demo):
# a WEVT_TEMPLATE resource, the binary instrumentation manifest ("CRIM"),
# written out in assembler so that the offsets between its parts are
# computed by the assembler. scripts/demo assembles it with the MinGW
# assembler and takes the bytes of .data as the resource.
#
# Layout: a CRIM header and one provider descriptor (GUID, offset); the
# provider's WEVT block with its element descriptors (offset, unused word)
# ended by two zero words; then the elements, each a signature, its size,
# its entry count and entries, followed by the names of its items (size,
# UTF-16 text with terminator, padded to 8 bytes). Every offset is counted
# from the start of the resource. Message ids name entries of
# corvane-demo-msg.mc.

        .data

# A name: size (4 + UTF-16 text with terminator), text, padding to 8 bytes.
        .macro name label, text
\label:
        .long \label\()_end - \label
        .irpc ch, \text
        .ascii "\ch"
        .byte 0
        .endr
        .short 0
\label\()_end:
        .balign 8, 0
        .endm

# The GUID {C0A7A2E0-5D1E-4D6F-9E10-6465766F6465} as stored (fields in
# little-endian order).
        .macro guid
        .long 0xC0A7A2E0
        .short 0x5D1E, 0x4D6F
        .byte 0x9E, 0x10, 0x64, 0x65, 0x76, 0x6F, 0x64, 0x65
        .endm

crim:
        .ascii "CRIM"
        .long crim_end - crim
        .short 3, 1                     # version 3.1
        .long 1                         # providers
        guid
        .long wevt - crim

wevt:
        .ascii "WEVT"
        .long wevt_end - wevt
        .long 0xFFFFFFFF                # no message for the provider itself
        .long 8                         # elements
        .long 2
        .long chan - crim, 0
        .long levl - crim, 0
        .long task - crim, 0
        .long opco - crim, 0
        .long keyw - crim, 0
        .long maps - crim, 0
        .long ttbl - crim, 0
        .long evnt - crim, 0
        .long 0, 0

# No channels of its own and the standard levels: empty elements have size 0.
chan:
        .ascii "CHAN"
        .long 0, 0
levl:
        .ascii "LEVL"
        .long 0, 0

# Tasks: value, message id, 16 unused bytes (a GUID), name offset.
task:
        .ascii "TASK"
        .long task_end - task, 3
        .long 1, 0x101, 0, 0, 0, 0, task_heartbeat - crim
        .long 2, 0x102, 0, 0, 0, 0, task_storage - crim
        .long 3, 0x103, 0, 0, 0, 0, task_listener - crim
        name task_heartbeat, Heartbeat
        name task_storage, Storage
        name task_listener, Listener
task_end:

# Opcodes: value (opcode << 16, or with the task in the low word), message
# id, name offset.
opco:
        .ascii "OPCO"
        .long opco_end - opco, 2
        .long 10 << 16, 0x201, opco_check - crim
        .long 11 << 16, 0x202, opco_report - crim
        name opco_check, Check
        name opco_report, Report
opco_end:

# Keywords: mask (64 bits), message id, name offset.
keyw:
        .ascii "KEYW"
        .long keyw_end - keyw, 3
        .quad 0x1
        .long 0x301, keyw_health - crim
        .quad 0x2
        .long 0x302, keyw_disk - crim
        .quad 0x4
        .long 0x303, keyw_network - crim
        name keyw_health, Health
        name keyw_disk, Disk
        name keyw_network, Network
keyw_end:

# Maps: their count and offsets, then each map (signature, size, name
# offset, an unused word, entry count, entries of value and message id).
maps:
        .ascii "MAPS"
        .long maps_end - maps, 2
        .long map_state - crim, map_files - crim
map_state:
        .ascii "VMAP"
        .long map_state_end - map_state, 0, 0, 3
        .long 0, 0x401
        .long 1, 0x402
        .long 2, 0x403
map_state_end:
map_files:
        .ascii "BMAP"
        .long map_files_end - map_files, 0, 0, 3
        .long 1, 0x501
        .long 2, 0x502
        .long 4, 0x504
map_files_end:
maps_end:

# Templates: a 40-byte header (parameter count, name count, offset of the
# first parameter descriptor, an unused word, a GUID) and 20-byte parameter
# descriptors (input type at 4, output type at 5, map offset at 8).
# Types: 1 string, 6 UInt16, 8 UInt32; output 22 port, 18 hexadecimal.
        .macro param in, out, map=0
        .long 0
        .byte \in, \out, 0, 0
        .long \map, 0, 0
        .endm
# The header of template \label with \count parameters; its descriptors
# follow, then the label \label\()_end.
        .macro temp label, count
\label:
        .ascii "TEMP"
        .long \label\()_end - \label, \count, \count, \label\()_params - crim, 0
        .long 0, 0, 0, 0
\label\()_params:
        .endm
ttbl:
        .ascii "TTBL"
        .long ttbl_end - ttbl, 3
# heartbeat: number, files watched, collector state (value map)
        temp tmpl_heartbeat, 3
        param 8, 8
        param 8, 8
        param 8, 8, (map_state-crim)
tmpl_heartbeat_end:
# storage: volume, MB free, its log files (bit map)
        temp tmpl_storage, 3
        param 1, 1
        param 8, 8
        param 8, 8, (map_files-crim)
tmpl_storage_end:
# listener: port, connections, last status (hexadecimal)
        temp tmpl_listener, 3
        param 6, 22
        param 8, 8
        param 8, 18
tmpl_listener_end:
ttbl_end:

# Events: 48 bytes each (identifier, version, keywords at 8, message id at
# 16, template offset at 20).
        .macro event id, keywords, message, template
        .short \id
        .byte 0, 0
        .long 0
        .quad \keywords
        .long \message, \template - crim
        .fill 24, 1, 0
        .endm
evnt:
        .ascii "EVNT"
        .long evnt_end - evnt, 3, 0
        event 100, 0x1, 0x1001, tmpl_heartbeat
        event 200, 0x2, 0x1002, tmpl_storage
        event 300, 0x4, 0x1003, tmpl_listener
evnt_end:
wevt_end:
crim_end:
