// Placeholder so the library links before its first component exists.
namespace darsk::sync {}
