namespace darsk::api {}
