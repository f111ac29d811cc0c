// The site's analytics snippet. Public pages load this file only when
// GA_ENABLED is on in the settings; the operator puts the counter code of
// their analytics service here. Left empty, it does nothing.
