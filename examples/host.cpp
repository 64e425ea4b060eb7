// A host application in miniature: the user grants it a folder, and it
// lists the folder, reads notes.txt, appends a line to it through an edit
// that holds only while the file is what was read, saves a delivery with
// savegate and verifies its receipt.
//
//   qel-example-host FOLDER
#include <qel/client.h>

#include <cstdio>
#include <string>

namespace {

int failed(const char *what, const qel::Error &error)
{
    std::fprintf(stderr, "%s: %s\n", what, qel::describe(error).c_str());
    return 1;
}

std::string printable(const std::string &name)
{
    std::string text;
    for (unsigned char c : name)
        text += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : "?";
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel-example-host FOLDER\n");
        return 2;
    }
    auto folder = qel::grant_folder(argv[1]);
    if (!folder)
        return failed("grant", folder.error());
    std::printf("granted %s (device %llu, inode %llu)\n", folder->path.c_str(),
                static_cast<unsigned long long>(folder->device),
                static_cast<unsigned long long>(folder->inode));

    const qel::foldergate::Gate gate{*folder};
    std::uint64_t offset = 0;
    for (bool more = true; more;) {
        auto page = qel::foldergate::list(gate, "", offset, 50);
        if (!page)
            return failed("list", page.error());
        for (const auto &entry : page->entries)
            std::printf("  %s %8llu %s\n", entry.type == qel::foldergate::Type::directory ? "dir " : "file",
                        static_cast<unsigned long long>(entry.size), printable(entry.name).c_str());
        offset = page->next;
        more = page->more;
    }

    auto notes = qel::foldergate::read(gate, "notes.txt");
    if (!notes)
        return failed("read notes.txt", notes.error());
    std::printf("read notes.txt: %zu bytes, revision %.12s...\n", notes->content.size(),
                notes->revision.hex.data());

    // The edit goes ahead only while the file still has the revision read.
    auto edit = qel::foldergate::stage_edit(gate, "notes.txt", notes->content + "seen by the host\n",
                                            notes->revision);
    if (!edit)
        return failed("edit notes.txt", edit.error());
    std::printf("edit staged; committing\n");
    if (auto done = qel::foldergate::commit(*edit); !done)
        return failed("commit notes.txt", done.error());
    std::printf("notes.txt edited\n");

    // A delivery: content of a known digest saved under a new name.
    const qel::savegate::Gate inbox{*folder};
    auto delivery = qel::savegate::stage_write(inbox, "delivery.txt", "delivered content\n");
    if (!delivery) {
        if (delivery.error().staging)
            (void)qel::savegate::cleanup(inbox, *delivery.error().staging);
        return failed("write delivery.txt", delivery.error());
    }
    std::printf("delivery staged in %s; committing\n", delivery->staging().temporary.c_str());
    if (auto done = qel::savegate::commit(*delivery); !done)
        return failed("commit delivery.txt", done.error());
    const qel::savegate::Receipt receipt = delivery->receipt();
    std::printf("saved %s: receipt device %llu, inode %llu, %llu bytes\n", receipt.name.c_str(),
                static_cast<unsigned long long>(receipt.device),
                static_cast<unsigned long long>(receipt.inode),
                static_cast<unsigned long long>(receipt.size));

    if (auto verified = qel::savegate::verify(inbox, receipt); !verified)
        return failed("verify delivery.txt", verified.error());
    std::printf("verified %s\n", receipt.name.c_str());
    return 0;
}
