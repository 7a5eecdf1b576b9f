import QtQuick

// The folder-sync status near the bottom of the viewer screen: the notice pill's look.
HinweisPille {}
