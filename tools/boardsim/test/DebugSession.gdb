# The GDB session of docs/debugging.md, on the boot
#   boardsim boot --debug pei --setup StateAfterG3=1 --break-on writes,pci:0:31.0:0xa4
# (attach with the command that boot prints, then `source` this file or type it).
# PchEarlyInit's entry point
break PchEarlyInitEntry
continue
# into the policy build, past reading "Setup"
break BuildPchPolicy
continue
next 4
info locals
print/d setup->StateAfterG3
# the firmware's write of general PM configuration 3 (0:31.0 offset 0xA4): a breakpoint with a
# condition on the configuration-write primitive, the routine that writes, and the policy field
# it writes from
break PciCfgWrite16 if offset == 0xa4
continue
backtrace 3
up 2
print/d Policy->StateAfterG3
# the board's record of that write (--break-on), and the board's trace up to it
break host::board::BreakOnAccess
continue
print access
printf "%s", traceSoFar
# to the end of PEI
delete
continue
