/*
 * Runs the plugin as Azure Blob Storage: 2 is Backend::AzureBlob.
 */
#include "plugins/destination-object-store/object_store.h"

int main() { qel_destination_object_store::serve(2); }
