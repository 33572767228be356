/* Linked with the static libarchive only. Its pax writer reports an entry of a kind it cannot
 * write through this one function of the writers' table, whose object would bring every other
 * writer into the program and, with them, the XML and hashing libraries they need. The snapshot
 * export writes files, directories, links, devices and fifos alone, which pax takes. */

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>

void __archive_write_entry_filetype_unsupported(struct archive* a, struct archive_entry* entry, const char* format) {
  const char* name = archive_entry_pathname(entry);
  archive_set_error(a, EINVAL, "%s: %s format cannot archive this kind of entry", name ? name : "",
                    format ? format : "this");
}
