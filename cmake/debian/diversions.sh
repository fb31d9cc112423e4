# SPDX-License-Identifier: MIT
# The distribution's files that this package replaces. preinst diverts
# them with dpkg-divert before our files are unpacked, postrm gives them
# back once ours are gone, so removing the package restores the system's
# command as it was. The scripts need nothing but the shell's builtins,
# dpkg-divert, and ln and rm (coreutils, which every Debian system has).

# Runs "$@ PATH DIVERTED-TO" for every diverted path; the distribution's
# file stays next to ours under a name with ".distrib". One line each below:
#   command NAME SECTION   the program NAME (under /bin and under /usr/bin:
#                          the distribution may use either), its manual
#                          page NAME.SECTION and its bash completion
#   page NAME SECTION      a manual page alone
each_diversion() {
    while read -r kind name section; do
        if [ "$kind" = command ]; then
            "$@" "/bin/$name" "/bin/$name.distrib"
            "$@" "/usr/bin/$name" "/usr/bin/$name.distrib"
            "$@" "/usr/share/bash-completion/completions/$name" \
                 "/usr/share/bash-completion/completions/$name.distrib"
        fi
        "$@" "/usr/share/man/man$section/$name.$section.gz" \
             "/usr/share/man/man$section/$name.distrib.$section.gz"
    done <<'LIST'
command mount 8
command umount 8
page fstab 5
LIST
}

# On a root whose /bin is a directory of its own (not merged into /usr), a
# diverted /bin/NAME leaves nothing at /bin/NAME, the name that scripts and
# helper programs call: a link to our /usr/bin/NAME takes the diverted
# file's place while the package is installed ("add", after the diversions),
# and goes again before the diversions are removed ("remove": only a link
# that leads to our command).
bin_links() {
    [ -d "$DPKG_ROOT/bin" ] && [ ! -L "$DPKG_ROOT/bin" ] || return 0
    for name in mount umount; do
        link=$DPKG_ROOT/bin/$name
        if [ "$1" = add ]; then
            if [ -e "$link.distrib" ] && [ ! -e "$link" ] && [ ! -L "$link" ]; then
                ln -s "../usr/bin/$name" "$link"
            fi
        elif [ -L "$link" ] && { [ ! -e "$link" ] || [ "$link" -ef "$DPKG_ROOT/usr/bin/$name" ]; }; then
            rm -f "$link"
        fi
    done
}
