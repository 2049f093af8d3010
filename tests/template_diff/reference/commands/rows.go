// Package commands declares the records the plug-in hands to --format
// templates, under the type names the plug-in reports, and the rows the
// differential test runs every template over (the driver builds the same).
package commands

type SecurityStatus struct {
	Status         string
	IssueCount     int
	ExemptionCount int
}

type ImageListItem struct {
	Repository     string
	Tag            string
	Digest         string
	Created        int64
	Size           int64
	Namespace      string
	SecurityStatus SecurityStatus
}

type TokenListType struct {
	ID          string
	Expiry      int64
	ReadOnly    bool
	Description string
}

func ImageRows() []ImageListItem {
	return []ImageListItem{
		{"127.0.0.1/alpha-team/münchen/straße", "1.0", "sha256:abc1", 1700000000, 1500, "alpha-team", SecurityStatus{"2 Issues", 2, 1}},
		{"127.0.0.1/alpha-team/web", "latest", "f0e1d2c3b4a5", 5, 0, "alpha-team", SecurityStatus{"No Issues", 0, 0}},
		{"127.0.0.1/beta/x", "v2\u00a0rc", "", -1, 9223372036854775807, "", SecurityStatus{"Scanning...", 0, 0}},
	}
}

func TokenRows() []TokenListType {
	return []TokenListType{
		{"tok-1", 1700000000, true, "<b>&'\"+ x"},
		{"tok/2 ü", 0, false, "a\u00a0b\u3000c javascript:x"},
	}
}
