#pragma once

// The group boxes of the "File Transfer" tab, each with its widgets stored in the window.

class QGroupBox;
class Quillmoor;

QGroupBox *build_download_group(Quillmoor &window);
QGroupBox *build_send_group(Quillmoor &window);
QGroupBox *build_transfers_group(Quillmoor &window);
