# Driven by qemu_gdb_test.sh, attached to lanrise.elf halted at reset. The
# console so far is copied aside at each stop ($LANRISE_CONSOLE is the file
# QEMU writes UART0 to), so the test can tell what had been printed there.
break user_run
# Held at reset for longer than a bus client normally has for its hello, as
# a developer setting breakpoints would hold it.
shell sleep 6
continue
shell cp "$LANRISE_CONSOLE" "$LANRISE_CONSOLE.at-user_run"
print/u default_net_info.ip
delete
# The ping invitation is the one console line that starts "please try ping";
# r0 holds printf's format string on entry.
break printf if $_memeq((char *)$r0, "please try ping", 15)
continue
shell cp "$LANRISE_CONSOLE" "$LANRISE_CONSOLE.at-ping-printf"
finish
shell cp "$LANRISE_CONSOLE" "$LANRISE_CONSOLE.after-ping-printf"
